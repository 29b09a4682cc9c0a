// Host names with non-ASCII labels (例子.中国) in the ASCII form that DNS and
// HTTP carry ("xn--fsqu00a.xn--fiqs8s"), by the Punycode of RFC 3492. Done
// here because libcurl converts such names only under a UTF-8 locale, and
// not at all in some builds.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvale {

// `host` with every label that holds non-ASCII text written as "xn--" and its
// Punycode; ASCII letters of such a label are lower-cased first, and the
// ideographic full stops "。", "．" and "｡" separate labels like ".". ASCII
// labels, IP addresses and bracketed IPv6 addresses come back unchanged.
// nullopt when the text is not valid UTF-8 or an encoded label would be
// longer than DNS allows (63 bytes).
std::optional<std::string> HostToASCII(std::string_view host);

}  // namespace korvale
