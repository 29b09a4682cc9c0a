// The proxy outbound of the core document: one node as sing-box speaks it.
#include <charconv>
#include <string_view>

#include "internal/core/base/text_util.h"
#include "internal/core/coreconfig/config_parts.h"

namespace korvale {

namespace {

using json = nlohmann::json;

// The node's client name when the core knows it (in any case), else
// "chrome": the core refuses a document with a name it does not know.
json utlsObject(const Node& node) {
  const std::string name = LowerForMatch(TrimSpace(node.Fingerprint));
  return {{"enabled", true}, {"fingerprint", isUTLSFingerprint(name) ? name : "chrome"}};
}

// A WebSocket path with early data written Xray's way, "/path?ed=2048": the
// path without the "ed" parameter, and the size, which the client sends in
// the Sec-WebSocket-Protocol header (0 when the path asks for none). Other
// parameters of the path stay as written.
struct WSPath {
  std::string path;
  int64_t earlyData = 0;
};
WSPath splitEarlyData(const std::string& full) {
  WSPath out{full};
  const size_t query = full.find('?');
  if (query == std::string::npos) return out;
  std::string kept;
  std::string_view rest = std::string_view(full).substr(query + 1);
  while (true) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    if (pair.substr(0, 3) == "ed=") {
      int64_t n = 0;
      const std::string_view digits = pair.substr(3);
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (ec == std::errc() && end == digits.data() + digits.size() && n > 0) out.earlyData = n;
    } else if (!pair.empty()) {
      kept += kept.empty() ? "" : "&";
      kept += pair;
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  out.path = full.substr(0, query) + (kept.empty() ? "" : "?" + kept);
  return out;
}

json makeTLS(const Node& node, const Settings& settings) {
  json tls = {{"enabled", node.TLS}, {"insecure", node.AllowInsecure || settings.AllowInsecure}};
  if (!node.SNI.empty()) {
    tls["server_name"] = node.SNI;
  } else if (node.Transport == "ws" && !node.WSHost.empty()) {
    // Behind a CDN the server is an edge address and the Host names the
    // site, which is also the name the TLS handshake must ask for.
    tls["server_name"] = node.WSHost;
  }
  if (node.ALPN && !node.ALPN->empty()) tls["alpn"] = *node.ALPN;
  // Apart from REALITY (below) the setting alone decides; a node's
  // fingerprint without it is not used.
  if (settings.UTLSEnabled) tls["utls"] = utlsObject(node);
  return tls;
}

// The transport object, or null for plain TCP (any value but "ws"/"grpc").
json makeTransport(const Node& node) {
  if (node.Transport == "ws") {
    // A path of blanks only means none; a real path is kept exactly as given.
    const WSPath path = splitEarlyData(firstNonEmpty({node.WSPath, "/"}));
    json ws = {{"type", "ws"}, {"path", path.path}};
    if (!node.WSHost.empty()) ws["headers"] = {{"Host", node.WSHost}};
    if (path.earlyData > 0) {
      ws["max_early_data"] = path.earlyData;
      ws["early_data_header_name"] = "Sec-WebSocket-Protocol";
    }
    return ws;
  }
  if (node.Transport == "grpc") {
    json grpc = {{"type", "grpc"}};
    if (!node.GRPCService.empty()) grpc["service_name"] = node.GRPCService;
    return grpc;
  }
  return nullptr;
}

}  // namespace

json makeProxyOutbound(const Node& node, const Settings& settings) {
  json out = {{"type", node.Protocol},
              {"tag", "proxy"},
              {"server", node.Server},
              {"server_port", node.Port},
              {"domain_resolver", "domestic"}};
  json tls = makeTLS(node, settings);
  if (node.Protocol == "vless") {
    out["uuid"] = node.UUID;
    if (!node.Flow.empty()) {
      // No "packet_encoding" key: the core then uses XUDP, the encoding a
      // vision server accepts for UDP. An empty value would turn it off, and
      // the server refuses plain UDP under vision ("flow mismatch").
      out["flow"] = node.Flow;
    }
    if (!node.RealityPublicKey.empty()) {
      json reality = {{"enabled", true}, {"public_key", node.RealityPublicKey}};
      if (!node.RealityShortID.empty()) reality["short_id"] = node.RealityShortID;
      tls["reality"] = std::move(reality);
      tls["enabled"] = true;
      // The core refuses a REALITY client without uTLS ("uTLS is required by
      // reality client"), so for these nodes uTLS is on whatever the setting.
      if (!tls.contains("utls")) tls["utls"] = utlsObject(node);
    }
  } else {
    // Every protocol but VLESS is Trojan here, and Trojan always runs over TLS.
    out["password"] = node.Password;
    tls["enabled"] = true;
  }
  if (tls["enabled"] == true) out["tls"] = std::move(tls);
  if (json transport = makeTransport(node); !transport.is_null()) {
    out["transport"] = std::move(transport);
  }
  return out;
}

}  // namespace korvale
