#include "internal/core/subscription/clash_protocols.h"

#include <array>
#include <span>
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

using enum ClashKey;

std::string Text(const ClashEntry& e, ClashKey key) { return std::string(TrimSpace(e.text(key))); }
std::string Text(const ClashEntry& e, ClashKey key, std::initializer_list<std::string_view> path) {
  return std::string(TrimSpace(e.text(key, path)));
}

// Clash's plugin-opts mapping as the SIP003 options the core takes.
bool ReadPlugin(const ClashEntry& e, Node& n) {
  const std::string plugin = LowerForMatch(Text(e, kPlugin));
  if (plugin.empty()) return true;
  // The texts the options point into live until the options are written.
  std::array<std::string, 4> texts;
  std::array<PluginOption, 5> opts;
  size_t count = 0;
  auto add = [&](std::string_view key, std::string_view field) {
    std::string& value = texts[count] = Text(e, kPluginOpts, {field});
    if (!value.empty()) opts[count++] = {key, value};
  };
  auto set = [&](std::string_view core) {
    return setShadowsocksPluginOptions(core, std::span(opts.data(), count), n);
  };
  if (plugin == "obfs" || plugin == "obfs-local" || plugin == "simple-obfs") {
    add("obfs", "mode");
    add("obfs-host", "host");
    return set("obfs-local");
  }
  if (plugin == "v2ray-plugin") {
    add("mode", "mode");
    if (count == 0) opts[count++] = {"mode", "websocket"};
    if (isTrue(Text(e, kPluginOpts, {"tls"}))) opts[count++] = {"tls", {}, false};
    add("host", "host");
    add("path", "path");
    return set("v2ray-plugin");
  }
  if (plugin == "shadow-tls") {
    add("host", "host");
    add("password", "password");
    add("version", "version");
    return set("shadow-tls");
  }
  return false;  // a plugin the core lacks (restls, kcptun, ...)
}

}  // namespace

bool readClashShadowsocks(const ClashEntry& e, Node& n) {
  n.Protocol = "shadowsocks";
  ProtocolOptions& o = n.Options.edit();
  o.Method = LowerForMatch(Text(e, kCipher));
  n.Password = std::string(e.text(kPassword));
  if (n.Password.empty()) return false;
  if (const YamlNode* udp = e.get(kUdp); udp != nullptr && udp->isScalar()) {
    o.UDP = isTrue(udp->text());
  }
  o.UDPOverTCP = isTrue(Text(e, kUdpOverTcp));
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

bool readClashVmess(const ClashEntry& e, Node& n) {
  n.Protocol = "vmess";
  n.UUID = Text(e, kUuid);
  ProtocolOptions& o = n.Options.edit();
  o.Method = LowerForMatch(Text(e, kCipher));
  if (n.UUID.empty()) return false;
  o.AlterID = parsePort(Text(e, kAlterId));  // 0..65535, and 0 when absent
  if (!readClashCommon(e, n)) return false;
  n.TLS = isTrue(Text(e, kTls));  // Clash's VMess runs without TLS unless told
  return true;
}

bool readClashHysteria2(const ClashEntry& e, Node& n) {
  n.Protocol = "hysteria2";
  n.Password = std::string(e.text(kPassword));
  if (n.Password.empty() || !readClashCommon(e, n)) return false;
  n.TLS = true;
  n.Transport = "tcp";
  ProtocolOptions& o = n.Options.edit();
  if (const std::string ports = Text(e, kPorts); !ports.empty()) {
    if (!setHysteria2Ports(itoa(n.Port) + "," + ports, n)) return false;
  }
  o.UpMbps = parseMbps(Text(e, kUp));
  o.DownMbps = parseMbps(Text(e, kDown));
  const std::string obfs = LowerForMatch(Text(e, kObfs));
  if (obfs == "salamander") {
    o.Obfs = obfs;
    o.ObfsPassword = std::string(e.text(kObfsPassword));
    if (o.ObfsPassword.empty()) return false;
  } else if (!obfs.empty() && obfs != "none") {
    return false;
  }
  return true;
}

bool readClashTuic(const ClashEntry& e, Node& n) {
  n.Protocol = "tuic";
  n.UUID = Text(e, kUuid);
  n.Password = std::string(e.text(kPassword));
  // A version 4 entry (a "token" only) is of no use to the core.
  if (!isUUID(n.UUID) || n.Password.empty() || !readClashCommon(e, n)) return false;
  n.TLS = true;
  n.Transport = "tcp";
  ProtocolOptions& o = n.Options.edit();
  o.CongestionControl = tuicCongestionControl(Text(e, kCongestionController));
  o.UDPRelayMode = tuicUDPRelayMode(Text(e, kUdpRelayMode));
  o.DisableSNI = isTrue(Text(e, kDisableSni));
  return true;
}

}  // namespace korvale
