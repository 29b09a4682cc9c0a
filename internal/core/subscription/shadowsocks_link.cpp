#include "internal/core/subscription/shadowsocks_link.h"

#include <array>
#include <utility>
#include <vector>

#include "internal/core/acceptance/core_acceptance.h"
#include "internal/core/base/text_util.h"
#include "internal/core/subscription/link_uri.h"
#include "internal/core/subscription/share_link_readers.h"
#include "internal/core/subscription/share_links.h"

namespace korvale {
namespace {

struct OwnedPluginOption {
  std::string key, value;
  bool hasValue = false;
};

// SIP003 options: "k=v" or "k" separated by ";", a backslash escaping the
// next character.
std::vector<OwnedPluginOption> ReadPluginOptions(std::string_view text) {
  std::vector<OwnedPluginOption> out;
  OwnedPluginOption cur;
  std::string* into = &cur.key;
  auto finish = [&] {
    if (!TrimSpace(cur.key).empty()) {
      cur.key = std::string(TrimSpace(cur.key));
      out.push_back(std::move(cur));
    }
    cur = OwnedPluginOption{};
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

std::string WritePluginOptions(std::span<const PluginOption> options) {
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

const PluginOption* FindOption(std::span<const PluginOption> options, std::string_view key) {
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
  return !node.Password.empty();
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

std::string escapePluginOption(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == ';' || c == '=' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

bool setShadowsocksPlugin(std::string_view name, std::string_view options, Node& node) {
  const std::vector<OwnedPluginOption> owned = ReadPluginOptions(options);
  // Views of them, on the stack for the few options a link has.
  std::array<PluginOption, 8> few;
  std::vector<PluginOption> many(owned.size() > few.size() ? owned.size() : 0);
  const std::span<PluginOption> opts =
      many.empty() ? std::span(few.data(), owned.size()) : std::span(many);
  for (size_t i = 0; i < owned.size(); ++i) {
    opts[i] = {owned[i].key, owned[i].value, owned[i].hasValue};
  }
  return setShadowsocksPluginOptions(name, opts, node);
}

bool setShadowsocksPluginOptions(std::string_view name, std::span<const PluginOption> opts,
                                 Node& node) {
  name = TrimSpace(name);
  if (name == "obfs-local" || name == "simple-obfs" || name == "obfs") {
    const PluginOption* obfs = FindOption(opts, "obfs");
    if (obfs == nullptr || (obfs->value != "http" && obfs->value != "tls")) return false;
    node.Options.edit().Plugin = "obfs-local";
  } else if (name == "v2ray-plugin") {
    // The core's v2ray-plugin speaks WebSocket only (its default mode).
    const PluginOption* mode = FindOption(opts, "mode");
    if (mode != nullptr && mode->value != "websocket") return false;
    node.Options.edit().Plugin = "v2ray-plugin";
  } else if (name == "shadow-tls") {
    // The core's shadowtls outbound, as the Shadowsocks outbound's detour:
    // the server name it shows ("host"), its password and its version.
    const PluginOption* host = FindOption(opts, "host");
    const PluginOption* version = FindOption(opts, "version");
    if (host == nullptr || host->value.empty()) return false;
    if (version != nullptr && version->value != "1" && version->value != "2" &&
        version->value != "3") {
      return false;
    }
    node.Options.edit().Plugin = "shadow-tls";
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
  const LinkQuery query(uri.query);
  node.Options.edit().UDPOverTCP = query.IsTrue({"uot", "udp-over-tcp"});
  if (auto plugin = query.Value("plugin"); plugin && !TrimSpace(*plugin).empty()) {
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
  return readOneLink(readShadowsocksLink, text);
}

}  // namespace korvale
