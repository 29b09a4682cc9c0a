// The proxy outbound of the core document: one node as sing-box speaks it,
// one outbound type per protocol.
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

// "insecure" as asked, unless the node carries a certificate pin: a pin
// always wins, and the core cannot apply one given as a certificate hash
// (it pins public keys), so the certificate is then verified as usual.
// Accepting any certificate where the subscription pinned one would let
// any server in.
bool acceptAnyCertificate(const Node& node, const Settings& settings) {
  return (node.AllowInsecure || settings.AllowInsecure) && node.Options->PinSHA256.empty();
}

json makeTLS(const Node& node, const Settings& settings) {
  json tls = {{"enabled", node.TLS}, {"insecure", acceptAnyCertificate(node, settings)}};
  if (!node.SNI.empty()) {
    tls["server_name"] = node.SNI;
  } else if ((node.Transport == "ws" || node.Transport == "httpupgrade") && !node.WSHost.empty()) {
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

// An HTTP/2 transport's hosts: the node keeps them as one text, "a,b".
json httpHosts(const std::string& text) {
  json hosts = json::array();
  size_t from = 0;
  while (from <= text.size()) {
    size_t comma = text.find(',', from);
    if (comma == std::string::npos) comma = text.size();
    std::string_view host = TrimSpace(std::string_view(text).substr(from, comma - from));
    if (!host.empty()) hosts.push_back(host);
    from = comma + 1;
  }
  return hosts;
}

// The transport object, or null for plain TCP (any value but "ws", "grpc",
// "h2" and "httpupgrade").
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
  if (node.Transport == "h2") {
    json http = {{"type", "http"}, {"path", firstNonEmpty({node.WSPath, "/"})}};
    if (json hosts = httpHosts(node.WSHost); !hosts.empty()) http["host"] = std::move(hosts);
    return http;
  }
  if (node.Transport == "httpupgrade") {
    json upgrade = {{"type", "httpupgrade"}, {"path", firstNonEmpty({node.WSPath, "/"})}};
    if (!node.WSHost.empty()) upgrade["host"] = node.WSHost;
    return upgrade;
  }
  return nullptr;
}

void attachTransport(json& out, const Node& node) {
  if (json transport = makeTransport(node); !transport.is_null()) {
    out["transport"] = std::move(transport);
  }
}

// REALITY (VLESS and Trojan) when the node has a key.
void addReality(json& tls, const Node& node) {
  if (node.RealityPublicKey.empty()) return;
  json reality = {{"enabled", true}, {"public_key", node.RealityPublicKey}};
  if (!node.RealityShortID.empty()) reality["short_id"] = node.RealityShortID;
  tls["reality"] = std::move(reality);
  tls["enabled"] = true;
  // The core refuses a REALITY client without uTLS ("uTLS is required by
  // reality client"), so for these nodes uTLS is on whatever the setting.
  if (!tls.contains("utls")) tls["utls"] = utlsObject(node);
}

void addVless(json& out, json& tls, const Node& node) {
  out["uuid"] = node.UUID;
  if (!node.Flow.empty()) {
    // No "packet_encoding" key: the core then uses XUDP, the encoding a
    // vision server accepts for UDP. An empty value would turn it off, and
    // the server refuses plain UDP under vision ("flow mismatch").
    out["flow"] = node.Flow;
  }
  addReality(tls, node);
}

// Shadowsocks has no TLS of its own; a plugin may bring it (v2ray-plugin's
// "tls" option), configured through its options.
// shadow-tls is no plugin of the core's but an outbound of its own, which
// the Shadowsocks outbound dials through (makeDetourOutbounds).
void addShadowsocks(json& out, const Node& node, const std::string& tag) {
  const ProtocolOptions& o = *node.Options;
  out["method"] = o.Method;
  out["password"] = node.Password;
  if (o.Plugin == "shadow-tls") {
    out["detour"] = shadowTLSTag(tag);
  } else if (!o.Plugin.empty()) {
    out["plugin"] = o.Plugin;
    out["plugin_opts"] = o.PluginOpts;
  }
  if (o.UDPOverTCP) {
    // UDP inside the TCP stream: the server needs no UDP of its own, so
    // "udp: false" does not turn UDP off here.
    out["udp_over_tcp"] = {{"enabled", true}, {"version", 2}};
  } else if (o.UDP == false) {
    out["network"] = "tcp";
  }
}

// One option of a SIP003 options text ("a=1;b=2", "\" escaping), "" when
// absent.
std::string pluginOption(std::string_view opts, std::string_view key) {
  std::string k, v;
  bool inValue = false;
  for (size_t i = 0; i <= opts.size(); ++i) {
    if (i == opts.size() || opts[i] == ';') {
      if (k == key) return v;
      k.clear();
      v.clear();
      inValue = false;
      continue;
    }
    char c = opts[i];
    if (c == '\\' && i + 1 < opts.size()) {
      c = opts[++i];
    } else if (c == '=' && !inValue) {
      inValue = true;
      continue;
    }
    (inValue ? v : k) += c;
  }
  return "";
}

json shadowTLSOutbound(const Node& node, const Settings& settings, const std::string& tag) {
  const std::string& opts = node.Options->PluginOpts;
  const std::string version = pluginOption(opts, "version");
  json tls = {{"enabled", true},
              {"insecure", acceptAnyCertificate(node, settings)},
              {"server_name", pluginOption(opts, "host")}};
  if (settings.UTLSEnabled) tls["utls"] = utlsObject(node);
  json out = {{"type", "shadowtls"},
              {"tag", shadowTLSTag(tag)},
              {"server", node.Server},
              {"server_port", node.Port},
              {"version", version == "1"   ? 1
                          : version == "2" ? 2
                                           : 3},
              {"tls", std::move(tls)},
              {"domain_resolver", "domestic"}};
  if (version != "1") out["password"] = pluginOption(opts, "password");
  return out;
}

void addVmess(json& out, const Node& node) {
  const ProtocolOptions& o = *node.Options;
  out["uuid"] = node.UUID;
  out["security"] = o.Method.empty() ? "auto" : o.Method;
  if (o.AlterID != 0) out["alter_id"] = o.AlterID;
}

// QUIC carries its own TLS, which the core cannot dress up as a browser's:
// no uTLS, whatever the setting.
json quicTLS(const Node& node, const Settings& settings) {
  json tls = {{"enabled", true}, {"insecure", acceptAnyCertificate(node, settings)}};
  if (!node.SNI.empty()) tls["server_name"] = node.SNI;
  if (node.ALPN && !node.ALPN->empty()) tls["alpn"] = *node.ALPN;
  return tls;
}

void addHysteria2(json& out, const Node& node, const Settings& settings) {
  const ProtocolOptions& o = *node.Options;
  out["password"] = node.Password;
  if (!o.ServerPorts.empty()) out["server_ports"] = o.ServerPorts;
  if (o.UpMbps > 0) out["up_mbps"] = o.UpMbps;
  if (o.DownMbps > 0) out["down_mbps"] = o.DownMbps;
  if (!o.Obfs.empty()) out["obfs"] = {{"type", o.Obfs}, {"password", o.ObfsPassword}};
  out["tls"] = quicTLS(node, settings);
}

void addTuic(json& out, const Node& node, const Settings& settings) {
  const ProtocolOptions& o = *node.Options;
  out["uuid"] = node.UUID;
  out["password"] = node.Password;
  if (!o.CongestionControl.empty()) out["congestion_control"] = o.CongestionControl;
  if (!o.UDPRelayMode.empty()) out["udp_relay_mode"] = o.UDPRelayMode;
  json tls = quicTLS(node, settings);
  if (o.DisableSNI) tls["disable_sni"] = true;
  out["tls"] = std::move(tls);
}

}  // namespace

std::string shadowTLSTag(const std::string& tag) { return tag + "-shadowtls"; }

json makeDetourOutbounds(const Node& node, const Settings& settings, const std::string& tag) {
  json out = json::array();
  if (node.Protocol == "shadowsocks" && node.Options->Plugin == "shadow-tls") {
    out.push_back(shadowTLSOutbound(node, settings, tag));
  }
  return out;
}

json makeProxyOutbound(const Node& node, const Settings& settings, const std::string& tag) {
  json out = {{"type", node.Protocol},
              {"tag", tag},
              {"server", node.Server},
              {"server_port", node.Port},
              {"domain_resolver", "domestic"}};
  if (node.Protocol == "shadowsocks") {
    addShadowsocks(out, node, tag);
    return out;
  }
  if (node.Protocol == "hysteria2") {
    addHysteria2(out, node, settings);
    return out;
  }
  if (node.Protocol == "tuic") {
    addTuic(out, node, settings);
    return out;
  }
  json tls = makeTLS(node, settings);
  if (node.Protocol == "vless") {
    addVless(out, tls, node);
  } else if (node.Protocol == "vmess") {
    addVmess(out, node);
  } else {
    // Every other protocol is Trojan here, and Trojan always runs over TLS.
    out["password"] = node.Password;
    tls["enabled"] = true;
    addReality(tls, node);
  }
  if (tls["enabled"] == true) out["tls"] = std::move(tls);
  attachTransport(out, node);
  return out;
}

}  // namespace korvale
