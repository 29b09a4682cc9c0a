// Host names with non-ASCII labels (例子.中国) in the ASCII form that DNS and
// HTTP carry ("xn--fsqu00a.xn--fiqs8s"), by UTS #46 nontransitional
// processing (libidn2). Done here because libcurl converts such names only
// under a UTF-8 locale, and not at all in some builds.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvale {

// `host` in its ASCII form. A host with any non-ASCII text is mapped as UTS #46
// says (case folded, full-width forms and the ideographic full stops "。", "．"
// and "｡" made plain, NFC) and each such label written as "xn--" and its
// Punycode. An all-ASCII host (names, IP addresses, bracketed IPv6) comes back
// unchanged. nullopt when the text is not valid UTF-8 or is no valid name
// (a label longer than DNS allows, a leading hyphen, a disallowed character).
// Any thread.
std::optional<std::string> HostToASCII(std::string_view host);

}  // namespace korvale
