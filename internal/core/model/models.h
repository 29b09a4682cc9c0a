// The records both programs exchange and store: nodes, settings, state, traffic
// and the view the page renders. Plain values; their one JSON form lives in
// model_json.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/base/rfc3339.h"

namespace korvale {

inline constexpr const char* kAppVersion = "1.0.0";
inline constexpr int64_t kClashPort = 19090;
inline constexpr int64_t kMixedPort = 7890;

// Node::Transport values: "tcp", "ws", "grpc". Node::Protocol: "trojan", "vless".

// The uTLS client names the core knows, lower case ("chrome", "firefox",
// "edge", "safari", "360", "qq", "ios", "android", "random", "randomized");
// the core refuses a configuration with any other. A Node's Fingerprint
// should be one of them; the configuration builder falls back to "chrome".
bool isUTLSFingerprint(std::string_view name);

// Decimal digits of n, no sign, no padding; a negative n (only possible from
// a hand-edited state file) is written with its minus sign.
std::string itoa(int64_t n);

struct Node {
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string Password;
  std::string SNI;
  std::optional<std::vector<std::string>> ALPN;  // absent: written as null
  bool AllowInsecure = false;
  std::string Transport;
  std::string WSPath;
  std::string WSHost;
  std::string GRPCService;
  std::string Fingerprint;
  std::string Protocol;
  std::string UUID;
  std::string Flow;
  std::string RealityPublicKey;
  std::string RealityShortID;
  bool TLS = false;
  std::string Region;

  // Server "|" port "|" name; the one identifier of a node everywhere.
  std::string ID() const;
  // Server ":" port (an IPv6 server is bracketed so that a dialer can use it).
  std::string Address() const;

  bool operator==(const Node&) const = default;
};

struct ProxyBackup {
  bool Enable = false;
  std::string Server;
  std::string Override;  // left out of the JSON when empty

  bool operator==(const ProxyBackup&) const = default;
};

struct Settings {
  std::string SubscriptionURL;
  std::string Mode = "rule";
  std::string SelectedNodeID;
  bool AdBlock = true;
  bool BypassLAN = true;
  bool AllowInsecure = false;
  bool UTLSEnabled = true;
  int64_t AutoUpdateHours = 6;
  bool VerboseLog = false;
  std::string CustomProxyRules;
  std::string CustomDirectRules;
  bool UseTUN = false;
  bool AutoStart = false;
  std::optional<korvale::ProxyBackup> ProxyBackup;  // left out of the JSON when absent

  bool operator==(const Settings&) const = default;
};

Settings DefaultSettings();

struct TrafficInfo {
  int64_t UpRate = 0;
  int64_t DownRate = 0;
  int64_t TotalUp = 0;
  int64_t TotalDown = 0;
  int64_t Upload = 0;
  int64_t Download = 0;
  int64_t Total = 0;
  std::optional<Time> Expire;

  // Upload + Download when above zero, else TotalUp + TotalDown (each sum
  // held at the 64-bit limits rather than overflowing).
  int64_t Used() const;

  bool operator==(const TrafficInfo&) const = default;
};

struct State {
  korvale::Settings Settings = DefaultSettings();
  // Written as a list always; read null and [] alike as empty.
  std::vector<Node> Nodes;
  std::string SubscriptionName;
  std::optional<Time> LastUpdated;
  TrafficInfo Traffic;

  bool operator==(const State&) const = default;
};

// A new state: default settings, no nodes, no name, no update, zero traffic.
State NewState();

struct View {
  korvale::State State;
  std::string Status = "disconnected";
  std::string Error;
  std::map<std::string, int64_t> Latencies;
  int64_t ClashPort = kClashPort;
  bool Elevated = false;
  std::string Version = kAppVersion;
};

}  // namespace korvale
