#include "internal/core/subscription/shadowsocks_link.h"

#include <utility>
#include <vector>

#include "internal/core/base/text_util.h"
#include "internal/core/subscription/link_uri.h"
#include "internal/core/subscription/share_link_readers.h"
#include "internal/core/subscription/share_links.h"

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

// A 2022 key exactly as the core decodes it: standard base64 with padding
// of `bytes` bytes. Checked without decoding: every list entry is tested.
bool IsBase64Key(std::string_view key, size_t bytes) {
  const size_t padding = (3 - bytes % 3) % 3;
  if (key.size() != (bytes + 2) / 3 * 4) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (i < key.size() - padding ? !alphabet : c != '=') return false;
  }
  return true;
}

struct PluginOption {
  std::string key, value;
  bool hasValue = false;
};

// SIP003 options: "k=v" or "k" separated by ";", a backslash escaping the
// next character.
std::vector<PluginOption> ReadPluginOptions(std::string_view text) {
  std::vector<PluginOption> out;
  PluginOption cur;
  std::string* into = &cur.key;
  auto finish = [&] {
    if (!TrimSpace(cur.key).empty()) {
      cur.key = std::string(TrimSpace(cur.key));
      out.push_back(std::move(cur));
    }
    cur = PluginOption{};
    into = &cur.key;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      *into += text[++i];
    } else if (c == ';') {
      finish();
    } else if (c == '=' && into == &cur.key) {
      cur.hasValue = true;
      into = &cur.value;
    } else {
      *into += c;
    }
  }
  finish();
  return out;
}

std::string WritePluginOptions(const std::vector<PluginOption>& options) {
  std::string out;
  for (const PluginOption& o : options) {
    if (!out.empty()) out += ';';
    out += escapePluginOption(o.key);
    if (o.hasValue) {
      out += '=';
      out += escapePluginOption(o.value);
    }
  }
  return out;
}

const PluginOption* FindOption(const std::vector<PluginOption>& options, std::string_view key) {
  for (const PluginOption& o : options) {
    if (o.key == key) return &o;
  }
  return nullptr;
}

// "method:password", split at the first ":" (a 2022 relay's password holds
// more of them).
bool SetCredentials(std::string_view userinfo, Node& node) {
  const size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  LowerForMatchInto(TrimSpace(userinfo.substr(0, colon)), node.Options.edit().Method);
  node.Password.assign(userinfo.substr(colon + 1));
  return !node.Password.empty() &&
         isUsableShadowsocksCipher(node.Options.edit().Method, node.Password);
}

// The SIP002 user part: "method:password" percent-encoded, or base64 of it.
bool SetSIP002Credentials(std::string_view user, Node& node) {
  std::string decoded;
  if (!DecodeLinkPart(user, decoded)) return false;
  if (decoded.find(':') != std::string::npos) return SetCredentials(decoded, node);
  auto plain = base64Decode(decoded);
  return plain && SetCredentials(*plain, node);
}

bool SetServer(std::string_view hostPort, Node& node) {
  std::string_view portText;
  if (!SplitHostPort(hostPort, node.Server, portText) || portText.empty()) return false;
  for (char c : portText) {
    if (c < '0' || c > '9') return false;
  }
  node.Port = parsePort(portText);
  return node.Port != 0;
}

// BASE64("method:password@host:port").
bool ReadWholeBase64(std::string_view body, Node& node) {
  auto plain = base64Decode(body);
  if (!plain || HasControlCharacter(*plain)) return false;
  const size_t at = plain->rfind('@');
  if (at == std::string::npos) return false;
  const std::string_view whole = *plain;
  return SetCredentials(whole.substr(0, at), node) && SetServer(whole.substr(at + 1), node);
}

}  // namespace

bool isUsableShadowsocksCipher(std::string_view method, std::string_view password) {
  bool known = false;
  for (std::string_view m : kMethods) known = known || m == method;
  if (!known) return false;
  if (!method.starts_with("2022-")) return true;
  const size_t bytes = method == "2022-blake3-aes-128-gcm" ? 16 : 32;
  while (true) {
    const size_t colon = password.find(':');
    if (!IsBase64Key(password.substr(0, colon), bytes)) return false;
    if (colon == std::string_view::npos) return true;
    password.remove_prefix(colon + 1);
  }
}

std::string escapePluginOption(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == ';' || c == '=' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

bool setShadowsocksPlugin(std::string_view name, std::string_view options, Node& node) {
  name = TrimSpace(name);
  const std::vector<PluginOption> opts = ReadPluginOptions(options);
  if (name == "obfs-local" || name == "simple-obfs" || name == "obfs") {
    const PluginOption* obfs = FindOption(opts, "obfs");
    if (obfs == nullptr || (obfs->value != "http" && obfs->value != "tls")) return false;
    node.Options.edit().Plugin = "obfs-local";
  } else if (name == "v2ray-plugin") {
    // The core's v2ray-plugin speaks WebSocket only (its default mode).
    const PluginOption* mode = FindOption(opts, "mode");
    if (mode != nullptr && mode->value != "websocket") return false;
    node.Options.edit().Plugin = "v2ray-plugin";
  } else {
    return false;
  }
  node.Options.edit().PluginOpts = WritePluginOptions(opts);
  return true;
}

bool readShadowsocksLink(std::string_view text, Node& node) {
  LinkURI uri;
  if (!SplitLinkURI(text, uri)) return false;
  node.Protocol = "shadowsocks";
  node.Transport = "tcp";
  if (uri.hasUser) {
    if (!SetSIP002Credentials(uri.user, node) || !SetServer(uri.hostPort, node)) return false;
  } else {
    // The older form: all of it base64, which may hold "/", so the text up
    // to the query or the name is taken whole; a "/" after it may also be an
    // empty path.
    std::string_view body = text.substr(FindSchemeEnd(text) + 3);
    body = body.substr(0, body.find_first_of("?#"));
    if (!ReadWholeBase64(body, node) &&
        !(body.ends_with('/') && ReadWholeBase64(body.substr(0, body.size() - 1), node))) {
      return false;
    }
  }
  if (auto plugin = LinkQuery(uri.query).Value("plugin"); plugin && !TrimSpace(*plugin).empty()) {
    const size_t semi = plugin->find(';');
    std::string_view options =
        semi == std::string::npos ? std::string_view() : std::string_view(*plugin).substr(semi + 1);
    if (!setShadowsocksPlugin(std::string_view(*plugin).substr(0, semi), options, node)) {
      return false;
    }
  }
  return SetLinkName(uri.fragment, node);
}

std::optional<Node> parseShadowsocksURI(std::string_view text) {
  text = TrimSpace(text);
  if (!HasPrefixFoldASCII(text, "ss://")) return std::nullopt;
  std::optional<Node> out(std::in_place);
  if (!readShadowsocksLink(text, *out)) return std::nullopt;
  return out;
}

}  // namespace korvale
