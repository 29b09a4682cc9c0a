// TUIC (version 5) share links: "tuic://" UUID ":" PASSWORD "@" host ":" port
// ["?" congestion_control, udp_relay_mode, alpn, sni, allow_insecure or
// insecure, disable_sni] ["#" name]. Pure functions; any thread.
#pragma once

#include <optional>
#include <string_view>

#include "internal/core/acceptance/core_acceptance.h"
#include "internal/core/model/models.h"

namespace korvale {

// nullopt when the link is unreadable or the core could not use it: a user
// id that is not a UUID, no password (a version 4 token link), no port.
// An unknown congestion control or relay mode leaves the core's default.
std::optional<Node> parseTuicURI(std::string_view link);

// The value when the core knows it, else "" (the core's default).
std::string tuicCongestionControl(std::string_view value);
std::string tuicUDPRelayMode(std::string_view value);

}  // namespace korvale
