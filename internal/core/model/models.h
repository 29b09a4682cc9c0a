// The records both programs exchange and store: nodes, settings, state, traffic
// and the view the page renders. Plain values; their one JSON form lives in
// model_json.h.
#pragma once

#include <cstdint>
#include <initializer_list>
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

// Node::Transport values: "tcp", "ws", "grpc", "h2" (HTTP/2: WSPath the path,
// WSHost the hosts "a,b"), "httpupgrade" (WSPath, WSHost). Node::Protocol,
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
  // Shadowsocks method; VMess security ("auto" when empty); VLESS encryption
  // other than "none" (such a node is refused: the core has none).
  std::string Method;
  // Shadowsocks plugin: "obfs-local", "v2ray-plugin" or "shadow-tls" (the
  // core's shadowtls outbound, used as the Shadowsocks outbound's detour).
  std::string Plugin;
  std::string PluginOpts;  // its options, "key=value;flag;..." as the core takes them
  int64_t AlterID = 0;     // VMess alter id
  std::string Obfs;        // Hysteria2 obfuscation: "salamander", or empty for none
  std::string ObfsPassword;
  // A certificate pin as the subscription gives it (SHA-256 of the whole
  // certificate, any protocol). The core pins public keys only, so it is
  // not applied; it only keeps the certificate verified (see Notice).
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
  bool UDPOverTCP = false;  // Shadowsocks: UDP carried inside TCP (version 2)
  // What of the node as written the core does not apply, in the user's
  // words, for the node list; empty when everything is applied.
  std::string Notice;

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

  // Server "|" port "|" name: unique within one subscription's list (the
  // parsers drop later duplicates). Across subscriptions use NodeID.
  std::string Key() const;
  // Server ":" port (an IPv6 server is bracketed so that a dialer can use it).
  std::string Address() const;

  bool operator==(const Node&) const = default;
};

// A subscription's nodes, shared by the copies of a state until one of them
// changes its list (copy on write): a snapshot of a state with a large
// subscription then costs nothing for its nodes. Reads go through the const
// members; anything reached through a non-const one (an index, begin/end,
// push_back) first gives this copy a list of its own.
class NodeList {
 public:
  using value_type = Node;
  using iterator = std::vector<Node>::iterator;
  using const_iterator = std::vector<Node>::const_iterator;

  NodeList() = default;
  NodeList(std::vector<Node> nodes)  // NOLINT: implicit, as the vector it stands for
      : nodes_(std::make_shared<std::vector<Node>>(std::move(nodes))) {}
  NodeList(std::initializer_list<Node> nodes) : NodeList(std::vector<Node>(nodes)) {}

  const std::vector<Node>& get() const { return nodes_ ? *nodes_ : none(); }
  operator const std::vector<Node>&() const { return get(); }  // NOLINT: implicit by design
  const_iterator begin() const { return get().begin(); }
  const_iterator end() const { return get().end(); }
  size_t size() const { return get().size(); }
  bool empty() const { return get().empty(); }
  const Node& operator[](size_t i) const { return get()[i]; }
  const Node& front() const { return get().front(); }
  const Node& back() const { return get().back(); }

  // This copy's own list, to change.
  std::vector<Node>& edit();
  iterator begin() { return edit().begin(); }
  iterator end() { return edit().end(); }
  Node& operator[](size_t i) { return edit()[i]; }
  Node& front() { return edit().front(); }
  Node& back() { return edit().back(); }
  void push_back(Node n) { edit().push_back(std::move(n)); }
  void clear() { nodes_.reset(); }

  bool operator==(const NodeList& other) const { return get() == other.get(); }

 private:
  static const std::vector<Node>& none();
  // Null when empty. A list is changed only once it is this copy's own
  // (edit); a shared one is only read.
  std::shared_ptr<std::vector<Node>> nodes_;
};

struct Settings {
  std::string Mode = "rule";
  // The NodeID of the selected node, or empty.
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
  std::string LatencyTestURL;  // HTTPS only; "" means kDefaultLatencyTestURL

  bool operator==(const Settings&) const = default;
};

Settings DefaultSettings();

// Figures of one run of the core, read from its Clash API once a second.
// Never stored: a new run starts from zero.
struct LiveTraffic {
  int64_t UpRate = 0;  // bytes per second over the last sample
  int64_t DownRate = 0;
  int64_t TotalUp = 0;  // bytes since the core started
  int64_t TotalDown = 0;

  bool operator==(const LiveTraffic&) const = default;
};

// A subscription's quota as its provider reported it with the last download
// ("Subscription-Userinfo"); all zero and no expiry when it reports none.
struct Quota {
  int64_t Upload = 0;    // bytes used by uploads
  int64_t Download = 0;  // bytes used by downloads
  int64_t Total = 0;     // the whole quota; 0 when not reported
  std::optional<Time> Expire;

  bool operator==(const Quota&) const = default;
};

// One subscription: its link and what its last successful refresh brought.
// A subscription without a link holds the nodes the user added by hand: no
// refresh touches it.
struct Subscription {
  // Unique among the state's subscriptions and part of each of its nodes'
  // NodeID; never changes once given. Digits only.
  std::string ID;
  std::string URL;   // the link as the user entered it, trimmed; "" for nodes added by hand
  std::string Name;  // the provider's name ("Content-Disposition" of the download)
  // The user's own name, shown over Name when set; a refresh keeps it.
  std::string CustomName;
  // The nodes in the subscription's order, unique by Node::Key.
  NodeList Nodes;
  std::optional<Time> LastUpdated;  // absent before the first refresh
  korvale::Quota Quota;

  bool operator==(const Subscription&) const = default;
};

// The id of the subscription that a state file of the first versions (which
// had one subscription and no ids) holds.
inline constexpr const char* kFirstSubscriptionID = "1";

// The name of the subscription that holds the nodes added by hand.
inline constexpr const char* kHandAddedName = "手动添加";

// An empty subscription (no link, no nodes) with the id `id`.
Subscription NewSubscription(std::string id);

// Whether `sub` holds nodes added by hand (it has no link).
bool IsHandAdded(const Subscription& sub);

// The name the user sees: their own, else the provider's, else kHandAddedName
// for nodes added by hand, else "" (the page then shows the link's host).
std::string DisplayName(const Subscription& sub);

// The identifier of a node across all subscriptions: the subscription's ID,
// "|", then Node::Key. The stored selection, the latency table and the page
// refer to nodes by it.
std::string NodeID(const Subscription& sub, const Node& n);

// The selection value of a subscription's automatic choice ("自动选择", the
// core picks the node): "auto:" and the subscription's ID. Stored in
// Settings::SelectedNodeID like a node's; a NodeID starts with the ID's
// digits, so the two never collide.
std::string AutoSelectID(const Subscription& sub);
// The subscription ID that an automatic choice's value names; "" for any
// other text (a NodeID, an empty selection).
std::string_view AutoSelectSubscriptionID(std::string_view selection);

struct State {
  korvale::Settings Settings = DefaultSettings();
  // In the user's order (the order they were added). Code that looks a node
  // up goes through FindNode.
  std::vector<Subscription> Subscriptions;

  bool operator==(const State&) const = default;
};

// A new state: default settings and no subscription.
State NewState();

// The first subscription; the changing form adds an empty one (the next id)
// when there is none. For tools and tests that fill a single list.
// REQUIRES (const form): s.Subscriptions not empty.
Subscription& CurrentSubscription(State& s);
const Subscription& CurrentSubscription(const State& s);

// An id no subscription of `s` has: one more than the largest.
std::string NextSubscriptionID(const State& s);

// The subscription of id `id`, or null.
Subscription* FindSubscription(State& s, std::string_view id);
const Subscription* FindSubscription(const State& s, std::string_view id);

// The subscription that holds the node of NodeID `nodeID`, or whose
// automatic choice (AutoSelectID) `nodeID` is; null when none.
const Subscription* SubscriptionOfNode(const State& s, std::string_view nodeID);

// The node whose NodeID is `id`, in whichever subscription holds it; null
// when none does.
const Node* FindNode(const State& s, std::string_view id);

struct View {
  korvale::State State;
  // The running core's figures while connected, zero otherwise.
  LiveTraffic Live;
  std::string Status = "disconnected";
  std::string Error;
  std::map<std::string, int64_t> Latencies;
  // Nodes whose last delay test in a test of all nodes failed, with why; a
  // node in neither map was never tested.
  std::map<std::string, std::string> LatencyFailures;
  // Set while connected when the node did not answer the check after
  // connecting ("已连接，但节点没有响应：…"); empty otherwise.
  std::string ConnectionHint;
  // While connected through a subscription's automatic choice: the NodeID of
  // the node the core's group sends new connections through; "" otherwise.
  std::string AutoNodeID;
  // After a refresh that left entries out: "已跳过 N 个节点：…" with the
  // reasons; empty otherwise.
  std::string SkippedNotice;
  int64_t ClashPort = kClashPort;
  bool Elevated = false;
  // A helper answers, but speaks another protocol version: it needs an update.
  bool HelperMismatch = false;
  // The helper is installed but does not answer (stopped, or starting again).
  bool HelperStopped = false;
  // While a connect waits for the helper: what it waits on ("正在等待网络组件响应…").
  std::string Progress;
  // While connected after the automatic connect of a helper's return: its notice.
  std::string Notice;
  std::string Version = kAppVersion;
};

}  // namespace korvale
