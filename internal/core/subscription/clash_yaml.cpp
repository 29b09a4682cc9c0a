#include "internal/core/subscription/clash_yaml.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <utility>

#include "internal/core/acceptance/core_acceptance.h"
#include "internal/core/base/text_util.h"
#include "internal/core/subscription/clash_protocols.h"
#include "internal/core/subscription/node_identity.h"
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

constexpr size_t kKeyCount = static_cast<size_t>(ClashKey::kCount);

// In ClashKey's order.
constexpr std::string_view kKeyNames[kKeyCount] = {"name",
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
                                                   "h2-opts",
                                                   "type",
                                                   "password",
                                                   "uuid",
                                                   "cipher",
                                                   "udp",
                                                   "udp-over-tcp",
                                                   "plugin",
                                                   "plugin-opts",
                                                   "alterid",
                                                   "ports",
                                                   "up",
                                                   "down",
                                                   "obfs",
                                                   "obfs-password",
                                                   "congestion-controller",
                                                   "udp-relay-mode",
                                                   "disable-sni",
                                                   "flow",
                                                   "reality-opts",
                                                   "encryption"};

// The known keys by their digest (yamlKeyDigest) in an open-addressing
// table, so that a member's key is compared with one name at most, mostly.
constexpr size_t kKeySlots = 128;
constexpr size_t KeySlot(uint32_t digest) { return (digest * 2654435761u) >> 25; }
constexpr std::array<int16_t, kKeySlots> MakeKeySlots() {
  std::array<int16_t, kKeySlots> t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < kKeyCount; ++i) {
    size_t slot = KeySlot(yamlKeyDigest(kKeyNames[i]));
    while (t[slot] >= 0) slot = (slot + 1) % kKeySlots;
    t[slot] = static_cast<int16_t>(i);
  }
  return t;
}
constexpr std::array<int16_t, kKeySlots> kKeySlotTable = MakeKeySlots();

bool SameKeyASCII(std::string_view key, std::string_view lowerWord) {
  if (key.size() != lowerWord.size()) return false;
  if (key == lowerWord) return true;  // keys are written in lower case nearly always
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i] >= 'A' && key[i] <= 'Z' ? static_cast<char>(key[i] + 32) : key[i];
    if (c != lowerWord[i]) return false;
  }
  return true;
}

int FindKey(const YamlMember& m) {
  for (size_t slot = KeySlot(m.digest);; slot = (slot + 1) % kKeySlots) {
    const int i = kKeySlotTable[slot];
    if (i < 0) return -1;
    if (SameKeyASCII(m.key, kKeyNames[i])) return i;
  }
}

using enum ClashKey;

// Transport, WSPath, WSHost and GRPCService. A network the core lacks is
// kept by its name: the acceptance check drops the node and says why.
void ReadTransport(const ClashEntry& f, Node& n) {
  const std::string network = LowerForMatch(TrimSpace(f.text(kNetwork)));
  n.Transport = "tcp";
  if (network.empty() || network == "tcp") return;
  if (network == "ws" || network == "websocket") {
    // Clash's HTTPUpgrade is a WebSocket option: the same path and host,
    // but a plain HTTP upgrade that a WebSocket client cannot speak.
    const bool upgrade = isTrue(f.text(kWsOpts, {"v2ray-http-upgrade"}));
    n.Transport = upgrade ? "httpupgrade" : "ws";
    n.WSPath = firstNonEmpty({f.text(kWsOpts, {"path"}), f.text(kWsPath), "/"});
    n.WSHost = firstNonEmpty({f.text(kWsOpts, {"headers", "host"}), f.text(kWsHeaders, {"host"})});
    if (!upgrade && f.get(kWsOpts) != nullptr) AddEarlyData(*f.get(kWsOpts), n.WSPath);
    return;
  }
  if (network == "grpc") {
    n.Transport = "grpc";
    n.GRPCService = firstNonEmpty({f.text(kGrpcOpts, {"grpc-service-name"}), f.text(kServiceName)});
    return;
  }
  if (network == "h2") {
    // HTTP/2: the hosts a list, kept as one text "a,b"; of several paths
    // the first.
    n.Transport = "h2";
    const YamlNode* opts = f.get(kH2Opts);
    const std::vector<std::string> paths = clashList(opts ? opts->get("path") : nullptr);
    n.WSPath = paths.empty() ? "/" : paths.front();
    for (const std::string& host : clashList(opts ? opts->get("host") : nullptr)) {
      n.WSHost += (n.WSHost.empty() ? "" : ",") + host;
    }
    return;
  }
  n.Transport = network;  // http (HTTP/1.1 disguise), quic, kcp, xhttp, ...
}

// REALITY's key and short id, for VLESS and Trojan entries.
bool ReadReality(const ClashEntry& e, Node& n) {
  const YamlNode* opts = e.get(kRealityOpts);
  if (opts == nullptr) return false;
  n.RealityPublicKey = std::string(TrimSpace(opts->textAt({"public-key"})));
  n.RealityShortID = std::string(TrimSpace(opts->textAt({"short-id"})));
  return true;
}

bool readClashTrojan(const ClashEntry& e, Node& n) {
  n.Protocol = "trojan";
  n.Password = std::string(e.text(kPassword));
  if (n.Password.empty() || !readClashCommon(e, n)) return false;
  ReadReality(e, n);
  return true;
}

bool readClashVless(const ClashEntry& e, Node& n) {
  n.Protocol = "vless";
  n.UUID = std::string(e.text(kUuid));
  if (n.UUID.empty() || !readClashCommon(e, n)) return false;
  n.Flow = normalizeFlow(e.text(kFlow));
  const bool reality = ReadReality(e, n);
  // Clash runs VLESS without TLS unless told, or unless REALITY is asked for.
  if (e.text(kTls).empty()) n.TLS = reality;
  if (const std::string_view enc = TrimSpace(e.text(kEncryption));
      !enc.empty() && !EqualFoldASCII(enc, "none")) {
    n.Options.edit().Method = std::string(enc);  // refused: the core has no VLESS Encryption
  }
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

ClashEntry::ClashEntry(const YamlNode& entry) {
  for (const YamlMember* m = entry.members(); m != nullptr; m = m->next) {
    const int i = FindKey(*m);
    if (i >= 0 && (!m->merged || v_[i] == nullptr)) v_[i] = m->value;
  }
}

std::string_view ClashEntry::text(ClashKey key) const { return clashText(get(key)); }

std::string_view ClashEntry::text(ClashKey key,
                                  std::initializer_list<std::string_view> path) const {
  const YamlNode* v = get(key);
  return v == nullptr ? std::string_view() : v->textAt(path);
}

bool readClashCommon(const ClashEntry& f, Node& n) {
  if (!ReadServer(f.text(kServer), n.Server)) return false;
  n.Port = parsePort(f.text(kPort));
  if (n.Port == 0) return false;  // no default port here
  if (const std::string_view name = f.text(kName); !TrimSpace(name).empty()) {
    n.Name.assign(name);
  } else {
    n.Name = n.Server + ":" + itoa(n.Port);
  }
  n.SNI = firstNonEmpty({f.text(kSni), f.text(kServername)});
  if (auto alpn = clashList(f.get(kAlpn)); !alpn.empty()) n.ALPN = std::move(alpn);
  n.AllowInsecure = isTrue(f.text(kSkipCertVerify)) || isTrue(f.text(kAllowInsecure)) ||
                    isTrue(f.text(kInsecure));
  n.TLS = !EqualFoldASCII(f.text(kTls), "false");  // missing means TLS (VLESS: see there)
  n.Fingerprint = std::string(f.text(kClientFingerprint));
  // Clash's "fingerprint" is a certificate's SHA-256 pin, once also a
  // client name. A pin must never become a client name, and it keeps the
  // certificate verified whatever "skip-cert-verify" says.
  if (const std::string fp = LowerForMatch(TrimSpace(f.text(kFingerprint)));
      isUTLSFingerprint(fp)) {
    if (n.Fingerprint.empty()) n.Fingerprint = fp;
  } else if (!fp.empty()) {
    n.Options.edit().PinSHA256 = fp;
  }
  ReadTransport(f, n);
  return true;
}

std::vector<Node> parseClashYAML(std::string_view text, SkippedNodes* skipped,
                                 ClashNotices notices) {
  std::vector<Node> nodes;
  // Notices and duplicates are dropped as each node is made, while it is in
  // cache: the same list as filterNotices and dedupe afterwards (a notice
  // and another node never share an identity, which holds the name).
  NodeIdentitySet seen(nodes, 0);
  std::string type;
  auto expect = [&nodes, &seen](size_t items) {
    nodes.reserve(items);
    seen.Reserve(items);
  };
  readYamlList(
      text, "proxies",
      [&](const YamlNode& entry) {
        if (!entry.isMap()) return;
        const ClashEntry fields(entry);
        LowerForMatchInto(TrimSpace(fields.text(kType)), type);
        for (const ClashType& t : kClashTypes) {
          if (t.name != type) continue;
          Node& n = nodes.emplace_back();
          // The refusal text is made only for a refused entry (it is too long
          // to be held without an allocation).
          const bool read = t.read(fields, n);
          const std::string refusal = read ? AdmitNode(n) : std::string();
          if (read && refusal.empty()) {
            n.Region = regionOf(n.Name);
            if ((notices == ClashNotices::kDrop && isNoticeName(n.Name)) || !seen.AddIfNew(n)) {
              nodes.pop_back();
            }
          } else {
            nodes.pop_back();
            if (skipped != nullptr)
              skipped->Add(read ? std::string_view(refusal) : kUnreadableEntry);
          }
          return;
        }
        // Proxy groups' entries and other lists have no type; they are no nodes.
        if (skipped != nullptr && !type.empty()) skipped->Add("类型 " + type + " 不受支持");
      },
      expect);
  return nodes;
}

}  // namespace korvale
