// What of a subscription link may be shown: its host, and error texts with
// the rest of the link cut out.
#pragma once

#include <string>
#include <string_view>

namespace korvale {

// The host name of a link, as a log line may show it: without user info,
// port or brackets; "" when the link has no host; "unknown" when
// the link is not a URL at all. Never more of the link than its host.
std::string linkHostForLog(std::string_view link);
// The host name of a link, or "" (also when the link is not a URL).
std::string linkHost(std::string_view link);

// `text` with every occurrence of the link, and of its path-and-query, cut
// out, so that an error text from below never carries the access token.
std::string redactLink(std::string text, std::string_view link);

}  // namespace korvale
