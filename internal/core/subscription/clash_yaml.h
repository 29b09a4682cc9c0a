// The "proxies:" list of a Clash YAML subscription turned into nodes. The
// list is read as YAML (yaml_reader.h); each entry reaches the reader of its
// "type" as a small tree. Adding a type is one reader function and one line
// in the table in clash_yaml.cpp. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/model/models.h"
#include "internal/core/subscription/subscription.h"
#include "internal/core/subscription/yaml_reader.h"

namespace korvale {

// Whether the provider's notice pseudo-nodes (isNoticeName) stay in a list.
enum class ClashNotices { kKeep, kDrop };

// The nodes of the first "proxies:" list, in order and de-duplicated; empty
// when there is no such list or no usable entry. Never fails: an entry that
// cannot be read, or whose node the core could not carry (AdmitNode), is
// skipped and counted in `skipped` (when given) with its reason; the others
// remain. With kDrop the notices are left out too (not counted: they are no
// nodes), the same list as filterNotices of the kept one.
std::vector<Node> parseClashYAML(std::string_view text, SkippedNodes* skipped = nullptr,
                                 ClashNotices notices = ClashNotices::kKeep);

// The words for an entry no node could be read from.
inline constexpr std::string_view kUnreadableEntry = "条目无法读取";

// The keys the readers look at. An entry is walked once to find them all,
// which is cheaper than a lookup for each (most are absent from any one
// entry).
enum class ClashKey : unsigned char {
  kName,
  kServer,
  kPort,
  kSni,
  kServername,
  kAlpn,
  kSkipCertVerify,
  kAllowInsecure,
  kInsecure,
  kTls,
  kClientFingerprint,
  kFingerprint,
  kNetwork,
  kWsOpts,
  kWsPath,
  kWsHeaders,
  kGrpcOpts,
  kServiceName,
  kH2Opts,
  kType,
  kPassword,
  kUuid,
  kCipher,
  kUdp,
  kUdpOverTcp,
  kPlugin,
  kPluginOpts,
  kAlterId,
  kPorts,
  kUp,
  kDown,
  kObfs,
  kObfsPassword,
  kCongestionController,
  kUdpRelayMode,
  kDisableSni,
  kFlow,
  kRealityOpts,
  kEncryption,
  kCount
};

// One mapping entry of the list with the values of its known keys, by the
// rule of YamlNode::get: an own key's last value, else the first merged one.
// Valid as long as the entry's tree.
class ClashEntry {
 public:
  explicit ClashEntry(const YamlNode& entry);
  // The value of `key`; null when absent.
  const YamlNode* get(ClashKey key) const { return v_[static_cast<size_t>(key)]; }
  // The text of the scalar of `key` (clashText).
  std::string_view text(ClashKey key) const;
  // The text of the scalar at `path` under `key`'s value; "" when absent.
  std::string_view text(ClashKey key, std::initializer_list<std::string_view> path) const;

 private:
  const YamlNode* v_[static_cast<size_t>(ClashKey::kCount)] = {};
};

// Fills `node` from one entry of its type, which the caller matched by the
// lower-cased "type"; false when the entry is not usable. `Region` is set by
// the caller afterwards.
using ClashTypeReader = bool (*)(const ClashEntry& entry, Node& node);

// What every type shares, from `entry` into `node`: Name (or the fallback
// server:port), Server, Port, SNI ("sni", "servername"), ALPN, AllowInsecure
// ("skip-cert-verify", "allow-insecure", "insecure"), TLS ("tls", on unless
// false), Fingerprint ("client-fingerprint", or "fingerprint" when it names
// a client and not a certificate), and Transport with WSPath, WSHost and
// GRPCService (a network the core lacks kept by its name, for the
// acceptance check), and a certificate pin ("fingerprint" that names no
// client) in Options.PinSHA256. False when the server or the port is unusable.
bool readClashCommon(const ClashEntry& entry, Node& node);

// The names of a list option such as "alpn": the items of a sequence, or
// one text cut at "," and "|" (splitALPN); empty pieces are dropped.
std::vector<std::string> clashList(const YamlNode* value);

// The text of a scalar, "" for anything else (absent, mapping, sequence).
std::string_view clashText(const YamlNode* value);

}  // namespace korvale
