#include "internal/core/subscription/clash_protocols.h"

#include <string>

#include "internal/core/base/text_util.h"
#include "internal/core/subscription/clash_yaml.h"
#include "internal/core/subscription/hysteria2_link.h"
#include "internal/core/subscription/shadowsocks_link.h"
#include "internal/core/subscription/share_links.h"
#include "internal/core/subscription/tuic_link.h"
#include "internal/core/subscription/vmess_link.h"

namespace korvale {
namespace {

std::string Text(const YamlNode& e, std::initializer_list<std::string_view> path) {
  return std::string(TrimSpace(e.textAt(path)));
}

// Clash's plugin-opts mapping as the SIP003 options text the core takes.
bool ReadPlugin(const YamlNode& e, Node& n) {
  const std::string plugin = LowerForMatch(Text(e, {"plugin"}));
  if (plugin.empty()) return true;
  std::string opts;
  auto add = [&opts](std::string_view key, std::string_view value) {
    if (value.empty()) return;
    if (!opts.empty()) opts += ';';
    opts += key;
    opts += '=';
    opts += escapePluginOption(value);
  };
  if (plugin == "obfs" || plugin == "obfs-local" || plugin == "simple-obfs") {
    add("obfs", Text(e, {"plugin-opts", "mode"}));
    add("obfs-host", Text(e, {"plugin-opts", "host"}));
    return setShadowsocksPlugin("obfs-local", opts, n);
  }
  if (plugin == "v2ray-plugin") {
    add("mode", firstNonEmpty({Text(e, {"plugin-opts", "mode"}), "websocket"}));
    if (isTrue(Text(e, {"plugin-opts", "tls"}))) opts += ";tls";
    add("host", Text(e, {"plugin-opts", "host"}));
    add("path", Text(e, {"plugin-opts", "path"}));
    return setShadowsocksPlugin("v2ray-plugin", opts, n);
  }
  if (plugin == "shadow-tls") {
    add("host", Text(e, {"plugin-opts", "host"}));
    add("password", Text(e, {"plugin-opts", "password"}));
    add("version", Text(e, {"plugin-opts", "version"}));
    return setShadowsocksPlugin("shadow-tls", opts, n);
  }
  return false;  // a plugin the core lacks (restls, kcptun, ...)
}

}  // namespace

bool readClashShadowsocks(const YamlNode& e, Node& n) {
  n.Protocol = "shadowsocks";
  ProtocolOptions& o = n.Options.edit();
  o.Method = LowerForMatch(Text(e, {"cipher"}));
  n.Password = std::string(clashText(e.get("password")));
  if (n.Password.empty()) return false;
  if (const YamlNode* udp = e.get("udp"); udp != nullptr && udp->isScalar()) {
    o.UDP = isTrue(udp->text());
  }
  o.UDPOverTCP = isTrue(Text(e, {"udp-over-tcp"}));
  // The common keys, but no TLS or transport: Shadowsocks has neither of
  // its own, whatever else the entry carries.
  if (!readClashCommon(e, n)) return false;
  n.TLS = false;
  n.Transport = "tcp";
  n.WSPath.clear();
  n.WSHost.clear();
  n.GRPCService.clear();
  return ReadPlugin(e, n);
}

bool readClashVmess(const YamlNode& e, Node& n) {
  n.Protocol = "vmess";
  n.UUID = Text(e, {"uuid"});
  ProtocolOptions& o = n.Options.edit();
  o.Method = LowerForMatch(Text(e, {"cipher"}));
  if (n.UUID.empty()) return false;
  o.AlterID = parsePort(Text(e, {"alterid"}));  // 0..65535, and 0 when absent
  if (!readClashCommon(e, n)) return false;
  n.TLS = isTrue(Text(e, {"tls"}));  // Clash's VMess runs without TLS unless told
  return true;
}

bool readClashHysteria2(const YamlNode& e, Node& n) {
  n.Protocol = "hysteria2";
  n.Password = std::string(clashText(e.get("password")));
  if (n.Password.empty() || !readClashCommon(e, n)) return false;
  n.TLS = true;
  n.Transport = "tcp";
  ProtocolOptions& o = n.Options.edit();
  if (const std::string ports = Text(e, {"ports"}); !ports.empty()) {
    if (!setHysteria2Ports(itoa(n.Port) + "," + ports, n)) return false;
  }
  o.UpMbps = parseMbps(Text(e, {"up"}));
  o.DownMbps = parseMbps(Text(e, {"down"}));
  const std::string obfs = LowerForMatch(Text(e, {"obfs"}));
  if (obfs == "salamander") {
    o.Obfs = obfs;
    o.ObfsPassword = std::string(e.textAt({"obfs-password"}));
    if (o.ObfsPassword.empty()) return false;
  } else if (!obfs.empty() && obfs != "none") {
    return false;
  }
  return true;
}

bool readClashTuic(const YamlNode& e, Node& n) {
  n.Protocol = "tuic";
  n.UUID = Text(e, {"uuid"});
  n.Password = std::string(clashText(e.get("password")));
  // A version 4 entry (a "token" only) is of no use to the core.
  if (!isUUID(n.UUID) || n.Password.empty() || !readClashCommon(e, n)) return false;
  n.TLS = true;
  n.Transport = "tcp";
  ProtocolOptions& o = n.Options.edit();
  o.CongestionControl = tuicCongestionControl(Text(e, {"congestion-controller"}));
  o.UDPRelayMode = tuicUDPRelayMode(Text(e, {"udp-relay-mode"}));
  o.DisableSNI = isTrue(Text(e, {"disable-sni"}));
  return true;
}

}  // namespace korvale
