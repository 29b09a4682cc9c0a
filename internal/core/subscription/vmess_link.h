// VMess share links: "vmess://" followed by base64 (either alphabet, with or
// without padding) of a JSON object with the members v, ps (name), add
// (server), port (number or text), id (user id), aid (alter id), scy
// (security), net (tcp, ws, grpc, h2), type, host, path, tls, sni, alpn and
// fp. Pure functions; any thread.
#pragma once

#include <optional>
#include <string_view>

#include "internal/core/acceptance/core_acceptance.h"
#include "internal/core/model/models.h"

namespace korvale {

// nullopt when the link is unreadable or the core could not use it: no
// server, port or id; a security the core lacks; a transport other than
// TCP, WebSocket, gRPC and HTTP/2, or TCP with HTTP header obfuscation; a
// "tls" other than "tls", "none" or empty.
std::optional<Node> parseVmessURI(std::string_view link);

}  // namespace korvale
