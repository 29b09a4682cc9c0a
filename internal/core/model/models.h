// The records both programs exchange and store: nodes, settings, state, traffic
// and the view the page renders. Plain values; their one JSON form lives in
// model_json.h.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/base/rfc3339.h"

namespace korvale {

inline constexpr const char* kAppVersion = "1.0.0";
inline constexpr int64_t kClashPort = 19090;
inline constexpr int64_t kMixedPort = 7890;
// Where a delay test sends its request through a node unless the user chose
// another address: a page that answers HTTP 204 with an empty body.
inline constexpr const char* kDefaultLatencyTestURL = "https://www.gstatic.com/generate_204";

// Node::Transport values: "tcp", "ws", "grpc", "h2" (VMess only). Node::Protocol,
// the core's outbound type names: "trojan", "vless", "shadowsocks", "vmess",
// "hysteria2", "tuic".

// The uTLS client names the core knows, lower case ("chrome", "firefox",
// "edge", "safari", "360", "qq", "ios", "android", "random", "randomized");
// the core refuses a configuration with any other. A Node's Fingerprint
// should be one of them; the configuration builder falls back to "chrome".
bool isUTLSFingerprint(std::string_view name);

// Decimal digits of n, no sign, no padding; a negative n (only possible from
// a hand-edited state file) is written with its minus sign.
std::string itoa(int64_t n);

// A value kept on the heap only once it is set: copying copies it, and an
// unset one reads as T{} and compares equal to it. For parts of a record that
// most records leave empty.
template <typename T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(const Boxed& other) : p_(other.p_ ? std::make_unique<T>(*other.p_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& other) {
    if (this != &other) p_ = other.p_ ? std::make_unique<T>(*other.p_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;

  const T& operator*() const { return p_ ? *p_ : Empty(); }
  const T* operator->() const { return &**this; }
  // The value to change, made (as T{}) when there is none yet.
  T& edit() {
    if (!p_) p_ = std::make_unique<T>();
    return *p_;
  }
  bool operator==(const Boxed& other) const { return **this == *other; }

 private:
  static const T& Empty() {
    static const T empty{};
    return empty;
  }
  std::unique_ptr<T> p_;
};

// The fields of a node that only Shadowsocks, VMess, Hysteria2 and TUIC use.
// Each is written to JSON only when set, so the records of Trojan and VLESS
// nodes read and write exactly as before these protocols existed; and they
// are held apart (Node::Options) so that a list of tens of thousands of such
// nodes stays as small as it was.
struct ProtocolOptions {
  std::string Method;      // Shadowsocks method; VMess security ("auto" when empty)
  std::string Plugin;      // Shadowsocks plugin: "obfs-local" or "v2ray-plugin"
  std::string PluginOpts;  // its options, "key=value;flag;..." as the core takes them
  int64_t AlterID = 0;     // VMess alter id
  std::string Obfs;        // Hysteria2 obfuscation: "salamander", or empty for none
  std::string ObfsPassword;
  // Hysteria2 certificate pin as the link gives it (SHA-256 of the certificate).
  std::string PinSHA256;
  // Hysteria2 port hopping: ranges in the core's "from:to" form; empty for
  // the one port `Port`.
  std::vector<std::string> ServerPorts;
  int64_t UpMbps = 0;  // Hysteria2 bandwidth; 0 lets the core use BBR
  int64_t DownMbps = 0;
  std::string CongestionControl;  // TUIC: "cubic", "new_reno" or "bbr"
  std::string UDPRelayMode;       // TUIC: "native" or "quic"
  bool DisableSNI = false;        // TUIC: send no server name
  // False when the subscription says the server relays no UDP; absent (the
  // usual case) when it says nothing, and the core then tries UDP too.
  std::optional<bool> UDP;

  bool operator==(const ProtocolOptions&) const = default;
};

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

  // What only Shadowsocks, VMess, Hysteria2 and TUIC nodes use.
  Boxed<ProtocolOptions> Options;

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
  std::string LatencyTestURL;                       // HTTPS only; "" means kDefaultLatencyTestURL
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
  // Nodes whose last delay test in a test of all nodes failed, with why; a
  // node in neither map was never tested.
  std::map<std::string, std::string> LatencyFailures;
  // Set while connected when the node did not answer the check after
  // connecting ("已连接，但节点没有响应：…"); empty otherwise.
  std::string ConnectionHint;
  int64_t ClashPort = kClashPort;
  bool Elevated = false;
  // A helper answers, but speaks another protocol version: it needs an update.
  bool HelperMismatch = false;
  std::string Version = kAppVersion;
};

}  // namespace korvale
