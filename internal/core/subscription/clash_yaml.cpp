#include "internal/core/subscription/clash_yaml.h"

#include <charconv>
#include <utility>

#include "internal/core/base/text_util.h"
#include "internal/core/subscription/region.h"
#include "internal/core/subscription/share_links.h"

namespace korvale {
namespace {

// The client names the core's uTLS knows. Clash's "fingerprint" is also
// used for a certificate's SHA-256 pin, which must not become one.
bool IsClientFingerprint(std::string_view v) {
  static constexpr std::string_view kNames[] = {
      "chrome", "firefox", "edge", "safari", "360", "qq", "ios", "android", "random", "randomized"};
  for (std::string_view name : kNames) {
    if (EqualFoldASCII(v, name)) return true;
  }
  return false;
}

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

// Transport, WSPath, WSHost and GRPCService; false for a network that the
// core configuration cannot carry.
bool ReadTransport(const YamlNode& e, Node& n) {
  const std::string network = LowerForMatch(TrimSpace(e.textAt({"network"})));
  n.Transport = "tcp";
  if (network.empty() || network == "tcp") return true;
  if (network == "ws" || network == "websocket") {
    n.Transport = "ws";
    const YamlNode* ws = e.get("ws-opts");
    n.WSPath = firstNonEmpty({e.textAt({"ws-opts", "path"}), e.textAt({"ws-path"}), "/"});
    n.WSHost =
        firstNonEmpty({e.textAt({"ws-opts", "headers", "host"}), e.textAt({"ws-headers", "host"})});
    if (ws != nullptr) AddEarlyData(*ws, n.WSPath);
    return true;
  }
  if (network == "grpc") {
    n.Transport = "grpc";
    n.GRPCService =
        firstNonEmpty({e.textAt({"grpc-opts", "grpc-service-name"}), e.textAt({"service-name"})});
    return true;
  }
  return false;  // h2, http, httpupgrade, quic, kcp, ...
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
    {"trojan", readClashTrojan},
    {"vless", readClashVless},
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
  if (!ReadServer(e.textAt({"server"}), n.Server)) return false;
  n.Port = parsePort(e.textAt({"port"}));
  if (n.Port == 0) return false;  // no default port here
  if (const std::string_view name = e.textAt({"name"}); !TrimSpace(name).empty()) {
    n.Name.assign(name);
  } else {
    n.Name = n.Server + ":" + itoa(n.Port);
  }
  n.SNI = firstNonEmpty({e.textAt({"sni"}), e.textAt({"servername"})});
  if (auto alpn = clashList(e.get("alpn")); !alpn.empty()) n.ALPN = std::move(alpn);
  n.AllowInsecure = isTrue(e.textAt({"skip-cert-verify"})) ||
                    isTrue(e.textAt({"allow-insecure"})) || isTrue(e.textAt({"insecure"}));
  n.TLS = !EqualFoldASCII(e.textAt({"tls"}), "false");  // missing means TLS, for VLESS too
  n.Fingerprint = std::string(e.textAt({"client-fingerprint"}));
  if (const std::string_view fp = e.textAt({"fingerprint"});
      n.Fingerprint.empty() && IsClientFingerprint(fp)) {
    n.Fingerprint.assign(fp);
  }
  return ReadTransport(e, n);
}

std::vector<Node> parseClashYAML(std::string_view text) {
  std::vector<Node> nodes;
  std::string type;
  readYamlList(text, "proxies", [&](const YamlNode& entry) {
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
  });
  return dedupe(std::move(nodes));
}

}  // namespace korvale
