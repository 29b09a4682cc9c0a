#include "internal/core/subscription/vmess_link.h"

#include <charconv>
#include <string>

#include "internal/core/base/text_util.h"
#include "internal/core/model/model_json.h"
#include "internal/core/subscription/link_uri.h"
#include "internal/core/subscription/region.h"
#include "internal/core/subscription/share_link_readers.h"
#include "internal/core/subscription/share_links.h"

namespace korvale {
namespace {

using nlohmann::json;

// A member as text: generators write numbers and flags both bare and quoted.
std::string Member(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
  if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
  return {};
}

int64_t AlterID(std::string_view text) {
  text = TrimSpace(text);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0 || v > 65535) return 0;
  return v;
}

// The transport fields; false for one the core cannot dial as meant.
bool SetTransport(const json& j, Node& node) {
  const std::string network = LowerForMatch(TrimSpace(Member(j, "net")));
  const std::string path = Member(j, "path");
  const std::string host = Member(j, "host");
  if (network.empty() || network == "tcp") {
    // "type": "http" asks for HTTP header obfuscation, which the core lacks.
    node.Transport = "tcp";
    return LowerForMatch(TrimSpace(Member(j, "type"))) != "http";
  }
  if (network == "ws" || network == "websocket") {
    node.Transport = "ws";
    node.WSPath = firstNonEmpty({path, "/"});
    node.WSHost = host;
    return true;
  }
  if (network == "grpc") {
    node.Transport = "grpc";
    node.GRPCService = firstNonEmpty({Member(j, "serviceName"), path});
    return true;
  }
  if (network == "h2" || network == "http") {
    node.Transport = "h2";
    node.WSPath = firstNonEmpty({path, "/"});
    node.WSHost = host;
    return true;
  }
  return false;
}

bool ReadVmessJSON(const json& j, Node& node) {
  if (!j.is_object()) return false;
  node.Protocol = "vmess";
  node.Server = std::string(TrimSpace(Member(j, "add")));
  node.Port = parsePort(Member(j, "port"));
  node.UUID = std::string(TrimSpace(Member(j, "id")));
  if (node.Server.empty() || node.Port == 0 || node.UUID.empty()) return false;
  // A bracketed IPv6 literal is kept without its brackets, as elsewhere.
  if (node.Server.front() == '[' && node.Server.back() == ']') {
    auto addr = ReadIPv6(std::string_view(node.Server).substr(1, node.Server.size() - 2));
    if (!addr) return false;
    node.Server = std::move(*addr);
  } else if (node.Server.find(':') != std::string::npos) {
    if (!ReadIPv6(node.Server)) return false;
  } else if (!IsAcceptableHostName(node.Server)) {
    return false;
  }
  node.Options.edit().AlterID = AlterID(Member(j, "aid"));
  node.Options.edit().Method = LowerForMatch(TrimSpace(Member(j, "scy")));
  if (!isUsableVmessSecurity(node.Options.edit().Method)) return false;
  if (!SetTransport(j, node)) return false;

  const std::string tls = LowerForMatch(TrimSpace(Member(j, "tls")));
  if (tls != "tls" && tls != "none" && !tls.empty()) return false;
  node.TLS = tls == "tls";
  node.SNI = Member(j, "sni");
  // Links from before the "sni" member name the TLS server by the host a
  // WebSocket or HTTP/2 request carries.
  if (node.TLS && TrimSpace(node.SNI).empty() &&
      (node.Transport == "ws" || node.Transport == "h2")) {
    node.SNI = std::string(TrimSpace(node.WSHost.substr(0, node.WSHost.find(','))));
  }
  if (auto alpn = splitALPN(Member(j, "alpn")); !alpn.empty()) node.ALPN = std::move(alpn);
  node.Fingerprint = Member(j, "fp");
  node.AllowInsecure = isTrue(Member(j, "allowInsecure")) ||
                       isTrue(Member(j, "skip-cert-verify")) || isTrue(Member(j, "insecure"));

  node.Name = Member(j, "ps");
  if (TrimSpace(node.Name).empty()) node.Name = node.Server + ":" + itoa(node.Port);
  node.Region = regionOf(node.Name);
  return true;
}

}  // namespace

bool isUsableVmessSecurity(std::string_view security) {
  return security.empty() || security == "auto" || security == "none" || security == "zero" ||
         security == "aes-128-gcm" || security == "chacha20-poly1305" || security == "aes-128-ctr";
}

bool readVmessLink(std::string_view text, Node& node) {
  if (HasControlCharacter(text)) return false;
  std::string_view body = text.substr(FindSchemeEnd(text) + 3);
  auto decoded = base64Decode(body);
  if (!decoded) return false;
  auto j = ParseJsonText(*decoded);
  return j.ok() && ReadVmessJSON(*j, node);
}

std::optional<Node> parseVmessURI(std::string_view text) {
  text = TrimSpace(text);
  if (!HasPrefixFoldASCII(text, "vmess://")) return std::nullopt;
  std::optional<Node> out(std::in_place);
  if (!readVmessLink(text, *out)) return std::nullopt;
  return out;
}

}  // namespace korvale
