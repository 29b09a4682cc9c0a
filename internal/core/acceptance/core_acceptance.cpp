#include "internal/core/acceptance/core_acceptance.h"

#include <fmt/format.h>

namespace korvale {
namespace {

// The methods of the pinned core's Shadowsocks outbound.
constexpr std::string_view kMethods[] = {"2022-blake3-aes-128-gcm",
                                         "2022-blake3-aes-256-gcm",
                                         "2022-blake3-chacha20-poly1305",
                                         "none",
                                         "aes-128-gcm",
                                         "aes-192-gcm",
                                         "aes-256-gcm",
                                         "chacha20-ietf-poly1305",
                                         "xchacha20-ietf-poly1305",
                                         "aes-128-ctr",
                                         "aes-192-ctr",
                                         "aes-256-ctr",
                                         "aes-128-cfb",
                                         "aes-192-cfb",
                                         "aes-256-cfb",
                                         "rc4-md5",
                                         "chacha20-ietf",
                                         "xchacha20"};

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsBase64Letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// A 2022 key exactly as the core decodes it: standard base64 with padding
// of `bytes` bytes. Checked without decoding: every list entry is tested.
bool IsBase64Key(std::string_view key, size_t bytes) {
  const size_t padding = (3 - bytes % 3) % 3;
  if (key.size() != (bytes + 2) / 3 * 4) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    const bool alphabet = IsBase64Letter(c) || c == '+' || c == '/';
    if (i < key.size() - padding ? !alphabet : c != '=') return false;
  }
  return true;
}

bool IsShadowsocksMethod(std::string_view method) {
  for (std::string_view m : kMethods) {
    if (m == method) return true;
  }
  return false;
}

std::string ShadowsocksRefusal(const Node& node) {
  const ProtocolOptions& o = *node.Options;
  if (!IsShadowsocksMethod(o.Method)) return fmt::format("加密方式 {} 不受支持", o.Method);
  if (!isUsableShadowsocksCipher(o.Method, node.Password)) return "Shadowsocks 2022 密钥无效";
  return "";
}

std::string RealityRefusal(const Node& node) {
  if (node.RealityPublicKey.empty()) return "";
  if (!isRealityPublicKey(node.RealityPublicKey)) return "REALITY 公钥无效";
  if (!isRealityShortID(node.RealityShortID)) return "REALITY short id 无效";
  return "";
}

}  // namespace

bool isCarriedTransport(std::string_view protocol, std::string_view transport) {
  if (protocol == "shadowsocks" || protocol == "hysteria2" || protocol == "tuic") {
    return transport == "tcp";  // QUIC or plain TCP: no transport of their own
  }
  return transport == "tcp" || transport == "ws" || transport == "grpc" || transport == "h2" ||
         transport == "httpupgrade";
}

bool isUsableShadowsocksCipher(std::string_view method, std::string_view password) {
  if (!IsShadowsocksMethod(method)) return false;
  if (!method.starts_with("2022-")) return true;
  const size_t bytes = method == "2022-blake3-aes-128-gcm" ? 16 : 32;
  while (true) {
    const size_t colon = password.find(':');
    if (!IsBase64Key(password.substr(0, colon), bytes)) return false;
    if (colon == std::string_view::npos) return true;
    password.remove_prefix(colon + 1);
  }
}

bool isUsableVmessSecurity(std::string_view security) {
  return security.empty() || security == "auto" || security == "none" || security == "zero" ||
         security == "aes-128-gcm" || security == "chacha20-poly1305" || security == "aes-128-ctr";
}

bool isUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !IsHex(text[i])) return false;
  }
  return true;
}

bool isRealityPublicKey(std::string_view key) {
  // 32 bytes are 43 characters. The core's decoder ignores the two unused
  // bits of the last one, so any letter may end a key.
  if (key.size() != 43) return false;
  for (char c : key) {
    if (!IsBase64Letter(c) && c != '-' && c != '_') return false;
  }
  return true;
}

bool isRealityShortID(std::string_view id) {
  if (id.size() > 16 || id.size() % 2 != 0) return false;
  for (char c : id) {
    if (!IsHex(c)) return false;
  }
  return true;
}

bool isCarriedFlow(std::string_view flow) { return flow.empty() || flow == "xtls-rprx-vision"; }

std::string AdmitNode(Node& node) {
  if (!isCarriedTransport(node.Protocol, node.Transport)) {
    if (node.Transport == kTCPHTTPDisguise) return "TCP 的 HTTP 伪装不受支持";
    return fmt::format("传输方式 {} 不受支持", node.Transport);
  }
  std::string why;
  if (node.Protocol == "vless") {
    if (!node.Options->Method.empty()) return "VLESS Encryption 不受支持";
    if (!isCarriedFlow(node.Flow)) return fmt::format("流控 {} 不受支持", node.Flow);
    why = RealityRefusal(node);
  } else if (node.Protocol == "trojan") {
    why = RealityRefusal(node);
  } else if (node.Protocol == "vmess") {
    if (!isUsableVmessSecurity(node.Options->Method)) {
      return fmt::format("VMess 加密方式 {} 不受支持", node.Options->Method);
    }
  } else if (node.Protocol == "shadowsocks") {
    why = ShadowsocksRefusal(node);
  } else if (node.Protocol == "tuic") {
    if (!isUUID(node.UUID)) return "UUID 无效";
  }
  if (!why.empty()) return why;
  if (!node.Options->PinSHA256.empty()) node.Options.edit().Notice = std::string(kPinNotApplied);
  return "";
}

}  // namespace korvale
