// Shadowsocks share links and the checks the Clash reader shares with them.
// Pure functions; any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/core/model/models.h"

namespace korvale {

// Reads one "ss://" link in either form:
//   SIP002  ss://USER@host:port[/][?plugin=...][#name], USER being URL-safe
//           base64 of "method:password" (with or without padding) or
//           "method:password" percent-encoded (the form of the 2022 methods);
//   older   ss://BASE64(method:password@host:port)[#name].
// "uot=1" asks for UDP over TCP. nullopt when the link is unreadable or the
// core could not use it: a method it lacks, a 2022 key that is not base64 of
// the method's key length, a plugin it lacks, no port.
std::optional<Node> parseShadowsocksURI(std::string_view link);

// Sets the node's Plugin and PluginOpts from a SIP003 plugin name
// ("obfs-local", or its other names "simple-obfs" and "obfs"; "v2ray-plugin";
// "shadow-tls") and its options ("obfs=http;obfs-host=h",
// "mode=websocket;tls;host=h;path=/p", "host=h;password=p;version=3").
// False when the core lacks the plugin or cannot use the options (an obfs
// other than http or tls, a v2ray-plugin mode other than websocket, a
// shadow-tls without host or of a version other than 1 to 3).
bool setShadowsocksPlugin(std::string_view name, std::string_view options, Node& node);

// One SIP003 option, unescaped; a bare key ("tls") has no value.
struct PluginOption {
  std::string_view key, value;
  bool hasValue = true;
};

// setShadowsocksPlugin for options already split (as a Clash entry's
// plugin-opts come): the same checks, and PluginOpts written from them.
bool setShadowsocksPluginOptions(std::string_view name, std::span<const PluginOption> options,
                                 Node& node);

// One SIP003 option value with ";", "=" and "\" escaped by a backslash.
std::string escapePluginOption(std::string_view value);

}  // namespace korvale
