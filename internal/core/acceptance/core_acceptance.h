// What the pinned core accepts of a node: the one place that knows it. The
// subscription readers build nodes as they are written and ask here; a node
// the core would refuse (at start, with a FATAL line that stops every other
// node too) is dropped with the reason given here, in the user's words.
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/core/model/models.h"

namespace korvale {

// Why the core cannot carry `node`, in the user's words ("传输方式 xhttp 不受支持",
// "REALITY 公钥无效", ...), or "" when it can. Also records in the node's
// Options.Notice what of it the core does not apply (a certificate pin: the
// core pins public keys only, so the certificate is verified as usual).
std::string AdmitNode(Node& node);

// The Node::Transport of a TCP link with an HTTP header disguise
// ("headerType=http"), which the core lacks.
inline constexpr const char* kTCPHTTPDisguise = "tcp-http";

// The transports the core is given per protocol (Node::Transport values).
bool isCarriedTransport(std::string_view protocol, std::string_view transport);

// Whether the core has the Shadowsocks `method` (lower case) and `password`
// suits it: the 2022 methods take standard base64 keys of 16 or 32 bytes,
// several joined by ":" for a relay.
bool isUsableShadowsocksCipher(std::string_view method, std::string_view password);

// The VMess securities of the core's outbound ("" reads as "auto").
bool isUsableVmessSecurity(std::string_view security);

// 8-4-4-4-12 hexadecimal digits.
bool isUUID(std::string_view text);

// A REALITY public key as the core decodes it: 32 bytes in URL-safe base64
// without padding (43 characters).
bool isRealityPublicKey(std::string_view key);

// A REALITY short id: up to 16 hexadecimal digits, an even number of them.
bool isRealityShortID(std::string_view id);

// The flows of the core's VLESS outbound: "" and "xtls-rprx-vision".
bool isCarriedFlow(std::string_view flow);

// The words of the notice on a node whose certificate pin is not applied.
inline constexpr std::string_view kPinNotApplied =
    "证书指纹未生效：内核只能固定公钥，已按正常方式验证证书";

}  // namespace korvale
