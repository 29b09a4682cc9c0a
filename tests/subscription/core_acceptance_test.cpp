// What the core accepts of a node, and the forms the readers build for it:
// HTTPUpgrade, HTTP/2 beyond VMess, shadow-tls, UDP over TCP, REALITY on
// Trojan, bandwidth from links, Clash's TLS default, and certificate pins.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "internal/core/acceptance/core_acceptance.h"
#include "internal/core/subscription/clash_yaml.h"
#include "internal/core/subscription/hysteria2_link.h"
#include "internal/core/subscription/shadowsocks_link.h"
#include "internal/core/subscription/share_links.h"
#include "internal/core/subscription/subscription.h"

namespace korvale {
namespace {

constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kKey = "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0";

Node vless() {
  Node n;
  n.Protocol = "vless";
  n.Server = "s";
  n.Port = 443;
  n.UUID = kUUID;
  n.Transport = "tcp";
  return n;
}

TEST(CoreAcceptance, RefusalsInTheUsersWords) {
  struct Case {
    const char* name;
    std::function<void(Node&)> edit;
    std::string reason;
  };
  const Case cases[] = {
      {"plain", [](Node&) {}, ""},
      {"vision", [](Node& n) { n.Flow = "xtls-rprx-vision"; }, ""},
      {"direct flow", [](Node& n) { n.Flow = "xtls-rprx-direct"; },
       "流控 xtls-rprx-direct 不受支持"},
      {"reality",
       [](Node& n) {
         n.RealityPublicKey = kKey;
         n.RealityShortID = "0123456789abcdef";
       },
       ""},
      {"key too short", [](Node& n) { n.RealityPublicKey = "abc"; }, "REALITY 公钥无效"},
      {"key padded", [](Node& n) { n.RealityPublicKey = std::string(kKey, 42) + "="; },
       "REALITY 公钥无效"},
      {"key std alphabet", [](Node& n) { n.RealityPublicKey = std::string(kKey, 42) + "+"; },
       "REALITY 公钥无效"},
      {"short id odd",
       [](Node& n) {
         n.RealityPublicKey = kKey;
         n.RealityShortID = "abc";
       },
       "REALITY short id 无效"},
      {"short id long",
       [](Node& n) {
         n.RealityPublicKey = kKey;
         n.RealityShortID = "0123456789abcdef01";
       },
       "REALITY short id 无效"},
      {"short id not hex",
       [](Node& n) {
         n.RealityPublicKey = kKey;
         n.RealityShortID = "zz";
       },
       "REALITY short id 无效"},
      {"encryption", [](Node& n) { n.Options.edit().Method = "mlkem768x25519plus"; },
       "VLESS Encryption 不受支持"},
      {"xhttp", [](Node& n) { n.Transport = "xhttp"; }, "传输方式 xhttp 不受支持"},
      {"disguise", [](Node& n) { n.Transport = kTCPHTTPDisguise; }, "TCP 的 HTTP 伪装不受支持"},
      {"trojan bad key",
       [](Node& n) {
         n.Protocol = "trojan";
         n.RealityPublicKey = "k";
       },
       "REALITY 公钥无效"},
      {"vmess security",
       [](Node& n) {
         n.Protocol = "vmess";
         n.Options.edit().Method = "aes-256-cfb";
       },
       "VMess 加密方式 aes-256-cfb 不受支持"},
      {"ss method",
       [](Node& n) {
         n.Protocol = "shadowsocks";
         n.Options.edit().Method = "ssr";
       },
       "加密方式 ssr 不受支持"},
      {"ss 2022 key",
       [](Node& n) {
         n.Protocol = "shadowsocks";
         n.Options.edit().Method = "2022-blake3-aes-128-gcm";
         n.Password = "short";
       },
       "Shadowsocks 2022 密钥无效"},
      {"ss over ws",
       [](Node& n) {
         n.Protocol = "shadowsocks";
         n.Options.edit().Method = "aes-128-gcm";
         n.Transport = "ws";
       },
       "传输方式 ws 不受支持"},
      {"tuic uuid",
       [](Node& n) {
         n.Protocol = "tuic";
         n.UUID = "u";
       },
       "UUID 无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node n = vless();
    c.edit(n);
    EXPECT_EQ(AdmitNode(n), c.reason);
  }
}

TEST(CoreAcceptance, APinIsNotedAsNotApplied) {
  Node n = vless();
  EXPECT_EQ(AdmitNode(n), "");
  EXPECT_EQ(n.Options->Notice, "");
  n.Options.edit().PinSHA256 = "ab:cd";
  EXPECT_EQ(AdmitNode(n), "");
  EXPECT_EQ(n.Options->Notice, kPinNotApplied);
}

Node onlyClash(const std::string& entry) {
  const auto nodes = parseClashYAML("proxies:\n  - " + entry + "\n");
  return nodes.size() == 1 ? nodes[0] : Node{};
}

TEST(ClashForms, TransportsTLSAndOptions) {
  const std::string vl = "{name: v, type: vless, server: s, port: 443, uuid: " + std::string(kUUID);
  // HTTPUpgrade is a WebSocket option in Clash; built as WebSocket it never connects.
  Node up = onlyClash(vl + ", network: ws, ws-opts: {path: /u, v2ray-http-upgrade: true}}");
  EXPECT_EQ(up.Transport, "httpupgrade");
  EXPECT_EQ(up.WSPath, "/u");
  // HTTP/2 for Trojan as for VMess.
  Node h2 = onlyClash(
      "{name: t, type: trojan, server: s, port: 443, password: p, network: h2, "
      "h2-opts: {host: [a, b], path: /h}}");
  EXPECT_EQ(h2.Transport, "h2");
  EXPECT_EQ(h2.WSHost, "a,b");
  // A VLESS entry without "tls" runs without it, unless REALITY is asked for.
  EXPECT_FALSE(onlyClash(vl + "}").TLS);
  EXPECT_TRUE(onlyClash(vl + ", tls: true}").TLS);
  EXPECT_TRUE(onlyClash(vl + ", reality-opts: {public-key: " + kKey + "}}").TLS);
  // REALITY on Trojan.
  Node tr = onlyClash(
      "{name: t, type: trojan, server: s, port: 443, password: p, "
      "reality-opts: {public-key: " +
      std::string(kKey) + ", short-id: 0a}}");
  EXPECT_EQ(tr.RealityPublicKey, kKey);
  EXPECT_EQ(tr.RealityShortID, "0a");
  // VLESS Encryption is refused, not built as plain VLESS.
  EXPECT_EQ(onlyClash(vl + ", encryption: mlkem768x25519plus.native}").Server, "");
  // A pin keeps verification on even with skip-cert-verify.
  Node pin = onlyClash(vl + ", tls: true, skip-cert-verify: true, fingerprint: 9A3B5C}");
  EXPECT_EQ(pin.Options->PinSHA256, "9a3b5c");
  EXPECT_EQ(pin.Options->Notice, kPinNotApplied);
}

TEST(ClashForms, ShadowsocksShadowTLSAndUDPOverTCP) {
  Node st = onlyClash(
      "{name: s, type: ss, server: s, port: 443, cipher: aes-128-gcm, password: p, "
      "udp: false, udp-over-tcp: true, plugin: shadow-tls, "
      "plugin-opts: {host: cloud.example, password: 'a;b', version: 3}}");
  EXPECT_EQ(st.Options->Plugin, "shadow-tls");
  EXPECT_EQ(st.Options->PluginOpts, "host=cloud.example;password=a\\;b;version=3");
  EXPECT_TRUE(st.Options->UDPOverTCP);
  // Without a host there is no server name to show: not a usable entry.
  EXPECT_EQ(onlyClash("{name: s, type: ss, server: s, port: 443, cipher: aes-128-gcm, "
                      "password: p, plugin: shadow-tls, plugin-opts: {password: x}}")
                .Server,
            "");
}

TEST(LinkForms, ShadowTLSUoTTrojanRealityBandwidthAndVision) {
  auto ss = parseShadowsocksURI(
      "ss://YWVzLTEyOC1nY206cHc@h:443?uot=1&plugin=shadow-tls;host=c.example;password=x;"
      "version=2#n");
  ASSERT_TRUE(ss);
  EXPECT_EQ(ss->Options->Plugin, "shadow-tls");
  EXPECT_EQ(ss->Options->PluginOpts, "host=c.example;password=x;version=2");
  EXPECT_TRUE(ss->Options->UDPOverTCP);
  EXPECT_FALSE(
      parseShadowsocksURI("ss://YWVzLTEyOC1nY206cHc@h:443?plugin=shadow-tls;host=c;version=4"));

  auto tr =
      parseTrojanURI("trojan://pw@h:443?security=reality&pbk=" + std::string(kKey) + "&sid=0a");
  ASSERT_TRUE(tr);
  EXPECT_EQ(tr->RealityPublicKey, kKey);
  EXPECT_EQ(tr->RealityShortID, "0a");

  auto hy = parseHysteria2URI("hy2://auth@h:443?up=30%20mbps&down=200");
  ASSERT_TRUE(hy);
  EXPECT_EQ(hy->Options->UpMbps, 30);
  EXPECT_EQ(hy->Options->DownMbps, 200);

  auto vision =
      parseVlessURI("vless://" + std::string(kUUID) + "@h:443?flow=xtls-rprx-vision-udp443");
  ASSERT_TRUE(vision);
  EXPECT_EQ(vision->Flow, "xtls-rprx-vision");
  EXPECT_FALSE(parseVlessURI("vless://" + std::string(kUUID) + "@h:443?encryption=mlkem768"));
  EXPECT_TRUE(parseVlessURI("vless://" + std::string(kUUID) + "@h:443?encryption=none"));
}

TEST(SkippedNotice, MostFrequentReasonFirst) {
  SkippedNodes s;
  EXPECT_EQ(SkippedNotice(s), "");
  s.Add("REALITY 公钥无效");
  for (int i = 0; i < 5; ++i) s.Add("传输方式 xhttp 不受支持");
  s.Add("链接无法读取");
  EXPECT_EQ(SkippedNotice(s),
            "已跳过 7 个节点：传输方式 xhttp 不受支持 ×5，REALITY 公钥无效 ×1，链接无法读取 ×1");
}

}  // namespace
}  // namespace korvale
