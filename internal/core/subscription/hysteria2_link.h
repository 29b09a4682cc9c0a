// Hysteria2 share links: "hysteria2://" or "hy2://" AUTH "@" host [":" PORTS]
// ["/"] ["?" sni, insecure, obfs=salamander, obfs-password, pinSHA256,
// mport] ["#" name]. PORTS is one port (443 when absent), or a list of ports
// and ranges for port hopping ("443,8443", "20000-30000"). Pure functions;
// any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/model/models.h"

namespace korvale {

// nullopt when the link is unreadable or the core could not use it: no
// authentication, a malformed port list, an obfuscation other than
// salamander, salamander without a password.
std::optional<Node> parseHysteria2URI(std::string_view link);

// A port list such as "443", "443,8443" or "20000-30000,443" into the node:
// Port is its first port; ServerPorts holds every item in the core's
// "from:to" form when there is more than the one port. False when an item is
// not a port or a range from a lower to a higher port.
bool setHysteria2Ports(std::string_view list, Node& node);

// A bandwidth as subscriptions write it ("100", "100 Mbps", "1 Gbps",
// "500 Kbps") in whole Mbps, at least 1; 0 when it is not one.
int64_t parseMbps(std::string_view text);

}  // namespace korvale
