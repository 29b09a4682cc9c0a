// The shape every node a reader accepts must have, whatever its input, for
// the fuzz targets of the readers: abort() on a node that breaks it.
#pragma once

#include <cstdlib>
#include <string>

#include "internal/core/base/json_text.h"
#include "internal/core/coreconfig/config_parts.h"
#include "internal/core/model/model_json.h"

namespace korvale::fuzzcheck {

inline void Check(bool ok) {
  if (!ok) std::abort();
}

// Server, port, protocol and the credentials the protocol needs; a
// transport the configuration builder knows for that protocol; the JSON form read back as the
// same node; an outbound of the node's own type.
inline void CheckNode(const Node& n) {
  Check(!n.Server.empty() && n.Port >= 1 && n.Port <= 65535);
  const std::string& p = n.Protocol;
  const ProtocolOptions& o = *n.Options;
  if (p == "trojan" || p == "hysteria2") {
    Check(!n.Password.empty());
  } else if (p == "vless" || p == "vmess") {
    Check(!n.UUID.empty());
  } else if (p == "shadowsocks") {
    Check(!n.Password.empty() && !o.Method.empty());
  } else if (p == "tuic") {
    Check(n.UUID.size() == 36 && !n.Password.empty());
  } else {
    Check(false);
  }
  // Only VLESS, VMess and Trojan carry a transport of their own; the others
  // are QUIC or plain TCP.
  const std::string& t = n.Transport;
  const bool ownTransport = p == "vless" || p == "vmess" || p == "trojan";
  Check(t == "tcp" ||
        (ownTransport && (t == "ws" || t == "grpc" || t == "h2" || t == "httpupgrade")));
  for (const std::string& range : o.ServerPorts) Check(range.find(':') != std::string::npos);
  Check(o.Obfs.empty() || (o.Obfs == "salamander" && !o.ObfsPassword.empty()));

  // Every field written is read back: the text of the node read from its
  // own text is the same text (invalid UTF-8 is repaired on the first write).
  const std::string text = DumpJson(ToJson(n), JsonLayout::kCompact);
  auto parsed = ParseJsonText(text);
  Node back;
  Check(parsed.ok() && FromJson(*parsed, back).ok());
  Check(DumpJson(ToJson(back), JsonLayout::kCompact) == text);
  Check(makeProxyOutbound(n, DefaultSettings())["type"] == p);
}

}  // namespace korvale::fuzzcheck
