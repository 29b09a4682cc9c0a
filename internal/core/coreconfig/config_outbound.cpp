// The proxy outbound of the core document: one node as sing-box speaks it.
#include "internal/core/base/text_util.h"
#include "internal/core/coreconfig/config_parts.h"

namespace korvale {

namespace {

using json = nlohmann::json;

json utlsObject(const Node& node) {
  return {{"enabled", true},
          {"fingerprint", node.Fingerprint.empty() ? "chrome" : node.Fingerprint}};
}

json makeTLS(const Node& node, const Settings& settings) {
  json tls = {{"enabled", node.TLS}, {"insecure", node.AllowInsecure || settings.AllowInsecure}};
  if (!node.SNI.empty()) tls["server_name"] = node.SNI;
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
    json ws = {{"type", "ws"}, {"path", firstNonEmpty({node.WSPath, "/"})}};
    if (!node.WSHost.empty()) ws["headers"] = {{"Host", node.WSHost}};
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
