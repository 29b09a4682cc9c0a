// Pieces of the state file of the networksetup stand-in (tools/networksetup),
// for tests that start from proxy settings a user made before Korvale.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace korvale::testkit {

// One proxy setting of a service: {"enabled", "server", "port"}.
inline nlohmann::json StandInProxy(bool on, const std::string& server, int port) {
  return {{"enabled", on}, {"server", server}, {"port", port}};
}

// "Wi-Fi" as its user left it: the web proxy proxy.corp:8080 on, the secure
// proxy secure.corp:8443 off, no SOCKS proxy, bypass "*.corp" and 10.0.0.0/8.
inline nlohmann::json UserWiFiService() {
  return {{"name", "Wi-Fi"},
          {"enabled", true},
          {"web", StandInProxy(true, "proxy.corp", 8080)},
          {"secure", StandInProxy(false, "secure.corp", 8443)},
          {"socks", StandInProxy(false, "", 0)},
          {"bypass", {"*.corp", "10.0.0.0/8"}}};
}

}  // namespace korvale::testkit
