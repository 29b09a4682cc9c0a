#include "internal/core/subscription/clash_yaml.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <utility>

#include "internal/core/base/text_util.h"
#include "internal/core/subscription/clash_protocols.h"
#include "internal/core/subscription/region.h"
#include "internal/core/subscription/share_links.h"

namespace korvale {
namespace {

// A host name or address as the core can dial it: not empty, no blank or
// control character; an IPv6 address may come in brackets.
bool ReadServer(std::string_view text, std::string& out) {
  std::string_view s = TrimSpace(text);
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  if (s.empty()) return false;
  for (char c : s) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  }
  out.assign(s);
  return true;
}

// Early data as Xray's clients send it (in the Sec-WebSocket-Protocol
// header) is written into the path as "?ed=N", the form share links use and
// the configuration builder turns into the core's options.
void AddEarlyData(const YamlNode& ws, std::string& path) {
  const std::string_view header = TrimSpace(ws.textAt({"early-data-header-name"}));
  const std::string_view size = TrimSpace(ws.textAt({"max-early-data"}));
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), n);
  if (ec != std::errc() || end != size.data() + size.size() || n <= 0) return;
  if (!EqualFoldASCII(header, "sec-websocket-protocol")) return;  // path-borne early data: left out
  if (path.find("ed=") != std::string::npos) return;
  path += path.find('?') == std::string::npos ? "?ed=" : "&ed=";
  path += std::to_string(n);
}

// The keys every type shares. An entry is walked once to find them, which
// is cheaper than a lookup for each (most are absent from any one entry).
enum CommonKey {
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
  kCommonKeyCount
};

constexpr std::string_view kCommonKeyNames[kCommonKeyCount] = {"name",
                                                               "server",
                                                               "port",
                                                               "sni",
                                                               "servername",
                                                               "alpn",
                                                               "skip-cert-verify",
                                                               "allow-insecure",
                                                               "insecure",
                                                               "tls",
                                                               "client-fingerprint",
                                                               "fingerprint",
                                                               "network",
                                                               "ws-opts",
                                                               "ws-path",
                                                               "ws-headers",
                                                               "grpc-opts",
                                                               "service-name",
                                                               "h2-opts"};

// The known keys by their digest (yamlKeyDigest) in an open-addressing
// table, so that a member's key is compared with one name at most, mostly.
constexpr size_t kKeySlots = 64;
constexpr size_t KeySlot(uint32_t digest) { return (digest * 2654435761u) >> 26; }
constexpr std::array<int16_t, kKeySlots> MakeKeySlots() {
  std::array<int16_t, kKeySlots> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < kCommonKeyCount; ++i) {
    size_t slot = KeySlot(yamlKeyDigest(kCommonKeyNames[i]));
    while (t[slot] >= 0) slot = (slot + 1) % kKeySlots;
    t[slot] = static_cast<int16_t>(i);
  }
  return t;
}
constexpr std::array<int16_t, kKeySlots> kKeySlotTable = MakeKeySlots();

bool SameKeyASCII(std::string_view key, std::string_view lowerWord) {
  if (key.size() != lowerWord.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i] >= 'A' && key[i] <= 'Z' ? static_cast<char>(key[i] + 32) : key[i];
    if (c != lowerWord[i]) return false;
  }
  return true;
}

// The values of the common keys of one entry, by the rule of
// YamlNode::get: an own key's last value, else the first merged one.
struct CommonFields {
  const YamlNode* v[kCommonKeyCount] = {};

  explicit CommonFields(const YamlNode& e) {
    for (const YamlMember* m = e.members(); m != nullptr; m = m->next) {
      const int i = Find(*m);
      if (i >= 0 && (!m->merged || v[i] == nullptr)) v[i] = m->value;
    }
  }
  static int Find(const YamlMember& m) {
    for (size_t slot = KeySlot(m.digest);; slot = (slot + 1) % kKeySlots) {
      const int i = kKeySlotTable[slot];
      if (i < 0) return -1;
      if (SameKeyASCII(m.key, kCommonKeyNames[i])) return i;
    }
  }
  std::string_view text(CommonKey k) const { return clashText(v[k]); }
  std::string_view text(CommonKey k, std::initializer_list<std::string_view> path) const {
    return v[k] == nullptr ? std::string_view() : v[k]->textAt(path);
  }
};

// Transport, WSPath, WSHost and GRPCService; false for a network that the
// core configuration cannot carry.
bool ReadTransport(const CommonFields& f, Node& n) {
  const std::string network = LowerForMatch(TrimSpace(f.text(kNetwork)));
  n.Transport = "tcp";
  if (network.empty() || network == "tcp") return true;
  if (network == "ws" || network == "websocket") {
    n.Transport = "ws";
    n.WSPath = firstNonEmpty({f.text(kWsOpts, {"path"}), f.text(kWsPath), "/"});
    n.WSHost = firstNonEmpty({f.text(kWsOpts, {"headers", "host"}), f.text(kWsHeaders, {"host"})});
    if (f.v[kWsOpts] != nullptr) AddEarlyData(*f.v[kWsOpts], n.WSPath);
    return true;
  }
  if (network == "grpc") {
    n.Transport = "grpc";
    n.GRPCService = firstNonEmpty({f.text(kGrpcOpts, {"grpc-service-name"}), f.text(kServiceName)});
    return true;
  }
  if (network == "h2" && n.Protocol == "vmess") {
    // HTTP/2, which the core is given for VMess only: the hosts a list,
    // kept as one text "a,b"; of several paths the first.
    n.Transport = "h2";
    const YamlNode* opts = f.v[kH2Opts];
    const std::vector<std::string> paths = clashList(opts ? opts->get("path") : nullptr);
    n.WSPath = paths.empty() ? "/" : paths.front();
    for (const std::string& host : clashList(opts ? opts->get("host") : nullptr)) {
      n.WSHost += (n.WSHost.empty() ? "" : ",") + host;
    }
    return true;
  }
  return false;  // h2 (but for VMess), http, httpupgrade, quic, kcp, ...
}

bool readClashTrojan(const YamlNode& e, Node& n) {
  n.Protocol = "trojan";
  n.Password = std::string(clashText(e.get("password")));
  return !n.Password.empty() && readClashCommon(e, n);
}

bool readClashVless(const YamlNode& e, Node& n) {
  n.Protocol = "vless";
  n.UUID = std::string(clashText(e.get("uuid")));
  if (n.UUID.empty() || !readClashCommon(e, n)) return false;
  n.Flow = std::string(e.textAt({"flow"}));
  n.RealityPublicKey = std::string(e.textAt({"reality-opts", "public-key"}));
  n.RealityShortID = std::string(e.textAt({"reality-opts", "short-id"}));
  return true;
}

struct ClashType {
  std::string_view name;  // the lower-cased "type"
  ClashTypeReader read;
};

constexpr ClashType kClashTypes[] = {
    {"trojan", readClashTrojan}, {"vless", readClashVless},         {"ss", readClashShadowsocks},
    {"vmess", readClashVmess},   {"hysteria2", readClashHysteria2}, {"tuic", readClashTuic},
};

}  // namespace

std::string_view clashText(const YamlNode* value) {
  return value != nullptr && value->isScalar() ? value->text() : std::string_view();
}

std::vector<std::string> clashList(const YamlNode* value) {
  if (value == nullptr) return {};
  if (value->isScalar()) return splitALPN(value->text());
  std::vector<std::string> out;
  if (!value->isList()) return out;
  for (const YamlMember* m = value->members(); m != nullptr; m = m->next) {
    if (std::string_view t = TrimSpace(clashText(m->value)); !t.empty()) out.emplace_back(t);
  }
  return out;
}

bool readClashCommon(const YamlNode& e, Node& n) {
  const CommonFields f(e);
  if (!ReadServer(f.text(kServer), n.Server)) return false;
  n.Port = parsePort(f.text(kPort));
  if (n.Port == 0) return false;  // no default port here
  if (const std::string_view name = f.text(kName); !TrimSpace(name).empty()) {
    n.Name.assign(name);
  } else {
    n.Name = n.Server + ":" + itoa(n.Port);
  }
  n.SNI = firstNonEmpty({f.text(kSni), f.text(kServername)});
  if (auto alpn = clashList(f.v[kAlpn]); !alpn.empty()) n.ALPN = std::move(alpn);
  n.AllowInsecure = isTrue(f.text(kSkipCertVerify)) || isTrue(f.text(kAllowInsecure)) ||
                    isTrue(f.text(kInsecure));
  n.TLS = !EqualFoldASCII(f.text(kTls), "false");  // missing means TLS, for VLESS too
  n.Fingerprint = std::string(f.text(kClientFingerprint));
  // Clash's "fingerprint" is also a certificate's SHA-256 pin, which must
  // not become a client name.
  if (const std::string fp = LowerForMatch(TrimSpace(f.text(kFingerprint)));
      n.Fingerprint.empty() && isUTLSFingerprint(fp)) {
    n.Fingerprint = fp;
  }
  return ReadTransport(f, n);
}

std::vector<Node> parseClashYAML(std::string_view text) {
  std::vector<Node> nodes;
  std::string type;
  auto expect = [&nodes](size_t items) { nodes.reserve(items); };
  readYamlList(
      text, "proxies",
      [&](const YamlNode& entry) {
        if (!entry.isMap()) return;
        LowerForMatchInto(TrimSpace(entry.textAt({"type"})), type);
        for (const ClashType& t : kClashTypes) {
          if (t.name != type) continue;
          Node& n = nodes.emplace_back();
          if (t.read(entry, n)) {
            n.Region = regionOf(n.Name);
          } else {
            nodes.pop_back();
          }
          return;
        }
      },
      expect);
  return dedupe(std::move(nodes));
}

}  // namespace korvale
