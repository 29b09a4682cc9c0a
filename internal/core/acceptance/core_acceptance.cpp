#include "internal/core/acceptance/core_acceptance.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>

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

// Byte classes as one table: keys and ids of every node of a list are
// tested byte by byte, and a lookup is cheaper than the ranges it replaces.
enum ByteClass : uint8_t {
  kHex = 1,            // 0-9 a-f A-F
  kLetterDigit = 2,    // A-Z a-z 0-9
  kStandardExtra = 4,  // "+" "/" of standard base64
  kURLSafeExtra = 8,   // "-" "_" of URL-safe base64
};
constexpr std::array<uint8_t, 256> MakeByteClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const bool digit = c >= '0' && c <= '9';
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    const bool hexLetter = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    t[c] = static_cast<uint8_t>(((digit || hexLetter) ? kHex : 0) |
                                ((digit || letter) ? kLetterDigit : 0) |
                                ((c == '+' || c == '/') ? kStandardExtra : 0) |
                                ((c == '-' || c == '_') ? kURLSafeExtra : 0));
  }
  return t;
}
constexpr std::array<uint8_t, 256> kByteClasses = MakeByteClasses();

bool Is(char c, uint8_t classes) {
  return (kByteClasses[static_cast<unsigned char>(c)] & classes) != 0;
}

bool IsHex(char c) { return Is(c, kHex); }

// A 2022 key exactly as the core decodes it: standard base64 with padding
// of `bytes` bytes. Checked without decoding: every list entry is tested.
bool IsBase64Key(std::string_view key, size_t bytes) {
  const size_t padding = (3 - bytes % 3) % 3;
  if (key.size() != (bytes + 2) / 3 * 4) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    const bool alphabet = Is(c, kLetterDigit | kStandardExtra);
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
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
      text[23] != '-') {
    return false;
  }
  // The dashes in their places, every other byte a hex digit: with the
  // dashes taken as hex, one test without a branch per byte.
  bool hex = true;
  for (char c : text) hex &= IsHex(c == '-' ? '0' : c);
  return hex && std::count(text.begin(), text.end(), '-') == 4;
}

bool isRealityPublicKey(std::string_view key) {
  // 32 bytes are 43 characters. The core's decoder ignores the two unused
  // bits of the last one, so any letter may end a key.
  if (key.size() != 43) return false;
  bool alphabet = true;  // no branch per byte: a valid key is read whole anyway
  for (char c : key) alphabet &= Is(c, kLetterDigit | kURLSafeExtra);
  return alphabet;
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
