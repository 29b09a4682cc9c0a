// Nodes as a subscription gives them carry real traffic: a sing-box server on
// a test host, the subscription a provider would serve for it (links, base64,
// Clash YAML in block and flow style, with exactly the server's options), the
// node read from it, the document the builder makes, and a request through
// the client core to a target only the server can reach. A node whose options
// differ from the server's (a wrong path or Host) does not get through.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "internal/core/base/text_util.h"
#include "internal/core/subscription/subscription.h"
#include "tests/corerun/traffic_world.h"

namespace korvale {
namespace {

using namespace korvale::testkit;

std::string address(const Node& n) { return n.Server + ":" + std::to_string(n.Port); }

// A vmess:// link to the test server: TLS with its self-signed certificate,
// and `transport` members as a panel writes them.
std::string vmessLink(const Node& n, const std::string& transport) {
  return "vmess://" +
         base64Encode(R"({"v": "2", "ps": "🇺🇸 美国 VMess", "add": ")" + n.Server +
                      R"(", "port": ")" + std::to_string(n.Port) + R"(", "id": ")" + n.UUID +
                      R"(", "aid": "0", "scy": "auto", "tls": "tls", "sni": "proxy.test",
                          "allowInsecure": true, )" +
                      transport + "}");
}

// The URL-safe alphabet without padding, as some panels serve it.
std::string urlSafeBase64(std::string_view text) {
  std::string b = base64Encode(text);
  for (char& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!b.empty() && b.back() == '=') b.pop_back();
  return b;
}

struct SubscriptionCase {
  const char* name;
  ProxyServerOptions server;
  // The body a provider serves for the server that `n` reaches (its
  // credentials and keys as the test server made them).
  std::string (*body)(const Node& n);
  bool reaches = true;
  bool udp = false;  // also a datagram through the SOCKS5 side of the mixed inbound
  // When set, the server sits behind a front on port 80 that lets only
  // requests for this Host through, and the subscription names the front.
  const char* front = nullptr;
  // With a front: the front answers the HTTP upgrade for this path itself
  // and the server has no transport. (The core's own HTTPUpgrade server
  // loses the client's first byte now and then when it comes right behind
  // the request: "unknown version" from the VLESS inbound.)
  const char* upgradePath = nullptr;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const SubscriptionCase& c, std::ostream* os) { *os << c.name; }

class SubscriptionNode : public TrafficWorld,
                         public ::testing::WithParamInterface<SubscriptionCase> {};

TEST_P(SubscriptionNode, CarriesTrafficWithTheSubscriptionsOptions) {
  const SubscriptionCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartServer(c.server));
  std::unique_ptr<HostFront> front;
  Node served = server.node;
  if (c.front != nullptr) {
    KT_ASSIGN_OR_FAIL(
        front, HostFront::Start(host->host, TestHost::kHostAddr, 80, c.front, TestHost::kHostAddr,
                                c.server.port, c.upgradePath ? c.upgradePath : ""));
    served.Port = 80;
  }

  const std::string body = c.body(served);
  auto parsed = ParseSubscription(body, nullptr);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text() << "\n" << body;
  ASSERT_EQ(parsed->Nodes.size(), 1u) << body;
  ASSERT_NO_FATAL_FAILURE(StartClient(parsed->Nodes[0]));

  auto reply = GetTargetThroughProxy();
  if (!c.reaches) {
    EXPECT_FALSE(reply.ok() && reply->status == 200) << "a wrong node got through";
    EXPECT_EQ(target->requests(), 0);
    if (front) {
      EXPECT_GE(front->refused(), 1);
    }
    return;
  }
  ASSERT_TRUE(reply.ok()) << reply.error().text() << "\nbody:\n"
                          << body << "\nconfig:\n"
                          << document << Outputs();
  ASSERT_EQ(reply->status, 200) << Outputs();
  EXPECT_EQ(reply->body, kTargetBody);
  EXPECT_EQ(target->requests(), 1);
  if (front) {
    EXPECT_GE(front->relayed(), 1);
  }
  if (c.udp) ExpectUdpThroughProxy();
}

INSTANTIATE_TEST_SUITE_P(
    Subscriptions, SubscriptionNode,
    ::testing::Values(
        SubscriptionCase{
            "TrojanTLSClashFlow",
            {.protocol = "trojan", .tls = true},
            [](const Node& n) {
              return "proxies:\n  - {name: \"🇭🇰 香港 01 | IEPL\", type: trojan, server: " +
                     n.Server + ", port: " + std::to_string(n.Port) + ", password: \"" +
                     n.Password +
                     "\", sni: proxy.test, skip-cert-verify: true, alpn: [h2, http/1.1], "
                     "udp: true}\n";
            }},
        SubscriptionCase{"TrojanTLSWSLinksURLSafeBase64",
                         {.protocol = "trojan", .transport = "ws", .tls = true},
                         [](const Node& n) {
                           return urlSafeBase64(
                               "trojan://" + n.Password + "@" + address(n) +
                               "?security=tls&sni=proxy.test&allowInsecure=1&type=ws&"
                               "host=proxy.test&path=%2Fws#%E9%A6%99%E6%B8%AF%2002\n");
                         }},
        SubscriptionCase{"TrojanTLSGRPCClashBlock",
                         {.protocol = "trojan", .transport = "grpc", .tls = true},
                         [](const Node& n) {
                           return "proxies:\n"
                                  "  - name: 日本 03\n"
                                  "    type: trojan\n"
                                  "    server: " +
                                  n.Server + "\n    port: " + std::to_string(n.Port) +
                                  "\n    password: '" + n.Password +
                                  "'\n    network: grpc\n"
                                  "    grpc-opts:\n"
                                  "      grpc-service-name: korvale\n"
                                  "    alpn:\n"
                                  "      - h2\n"
                                  "    sni: proxy.test\n"
                                  "    skip-cert-verify: true\n";
                         }},
        // Early data as Xray's links write it: "?ed=2048" in the path.
        SubscriptionCase{
            "VlessTLSWSEarlyDataLink",
            {.protocol = "vless",
             .transport = "ws",
             .tls = true,
             .wsPath = "/vl",
             .wsEarlyData = 2048},
            [](const Node& n) {
              return "vless://" + n.UUID + "@" + address(n) +
                     "?encryption=none&security=tls&sni=proxy.test&fp=chrome&allowInsecure=1&"
                     "type=ws&host=cdn.example.net&path=%2Fvl%3Fed%3D2048#🇯🇵 日本 04\n";
            }},
        SubscriptionCase{
            "VlessTLSWSEarlyDataClashFlow",
            {.protocol = "vless",
             .transport = "ws",
             .tls = true,
             .wsPath = "/vl",
             .wsEarlyData = 2048},
            [](const Node& n) {
              return "proxies:\n  - {name: 🇯🇵 日本 05, type: vless, server: " + n.Server +
                     ", port: " + std::to_string(n.Port) + ", uuid: " + n.UUID +
                     ", tls: true, network: ws, ws-opts: {path: /vl, max-early-data: 2048, "
                     "early-data-header-name: Sec-WebSocket-Protocol, headers: {Host: "
                     "cdn.example.net}}, servername: proxy.test, skip-cert-verify: true}\n";
            }},
        SubscriptionCase{
            "VlessRealityGRPCClashBlock",
            {.protocol = "vless", .transport = "grpc", .reality = true},
            [](const Node& n) {
              return "port: 7890\n"
                     "proxies:\n"
                     "- name: \"\\U0001F1FA\\U0001F1F8 美国 06\"\n"
                     "  type: vless\n"
                     "  server: " +
                     n.Server + "\n  port: " + std::to_string(n.Port) + "\n  uuid: " + n.UUID +
                     "\n  tls: true\n"
                     "  network: grpc\n"
                     "  servername: proxy.test\n"
                     "  client-fingerprint: chrome\n"
                     "  grpc-opts: {grpc-service-name: \"korvale\"}\n"
                     "  reality-opts:\n"
                     "    public-key: " +
                     n.RealityPublicKey + "\n    short-id: " + n.RealityShortID +
                     "\nproxy-groups:\n  - {name: PROXY, type: select, proxies: [DIRECT]}\n";
            }},
        SubscriptionCase{"VlessRealityVisionLinkBase64",
                         {.protocol = "vless", .reality = true, .flow = "xtls-rprx-vision"},
                         [](const Node& n) {
                           std::string b64 = base64Encode(
                               "vless://" + n.UUID + "@" + address(n) +
                               "?security=reality&encryption=none&pbk=" + n.RealityPublicKey +
                               "&headerType=none&fp=firefox&spx=%2F&type=tcp&flow=xtls-rprx-vision&"
                               "sni=proxy.test&sid=" +
                               n.RealityShortID + "#新加坡 07\n");
                           std::string wrapped;
                           for (size_t i = 0; i < b64.size(); i += 76)
                             wrapped += b64.substr(i, 76) + "\n";
                           return wrapped;
                         }},
        // The protocols beside Trojan and VLESS, with UDP for one of each
        // family at least. The core serves no Shadowsocks plugin, so obfs
        // and v2ray-plugin nodes are checked by the core without traffic
        // (core_matrix_test.cpp).
        SubscriptionCase{"ShadowsocksLink",
                         {.protocol = "shadowsocks", .port = 8388},
                         [](const Node& n) {
                           return "ss://" + urlSafeBase64(n.Options->Method + ":" + n.Password) +
                                  "@" + address(n) + "#🇭🇰 香港 SS\n";
                         },
                         true,
                         true},
        SubscriptionCase{
            "Shadowsocks2022LinkBase64",
            {.protocol = "shadowsocks", .port = 8388, .method = "2022-blake3-aes-128-gcm"},
            [](const Node& n) {
              return base64Encode("ss://" + n.Options->Method + ":" + PercentEncode(n.Password) +
                                  "@" + address(n) + "#2022\n");
            },
            true,
            true},
        SubscriptionCase{
            "ShadowsocksOlderWholeBase64Link",
            {.protocol = "shadowsocks", .port = 8388, .method = "chacha20-ietf-poly1305"},
            [](const Node& n) {
              return "ss://" +
                     base64Encode(n.Options->Method + ":" + n.Password + "@" + address(n)) +
                     "#old\n";
            }},
        SubscriptionCase{
            "VmessTLSLink",
            {.protocol = "vmess", .tls = true},
            [](const Node& n) { return vmessLink(n, R"("net": "tcp", "type": "none")"); },
            true,
            true},
        SubscriptionCase{"VmessTLSWSLinkURLSafe",
                         {.protocol = "vmess", .transport = "ws", .tls = true},
                         [](const Node& n) {
                           std::string link =
                               vmessLink(n, R"("net": "ws", "path": "/ws", "host": "proxy.test")");
                           return "vmess://" + urlSafeBase64(*base64Decode(link.substr(8))) + "\n";
                         },
                         true,
                         true},
        SubscriptionCase{
            "VmessTLSGRPCLink",
            {.protocol = "vmess", .transport = "grpc", .tls = true},
            [](const Node& n) { return vmessLink(n, R"("net": "grpc", "path": "korvale")"); }},
        SubscriptionCase{"Hysteria2Link",
                         {.protocol = "hysteria2"},
                         [](const Node& n) {
                           return "hysteria2://" + n.Password + "@" + address(n) +
                                  "/?sni=proxy.test&insecure=1#🇯🇵 日本 HY2\n";
                         },
                         true,
                         true},
        SubscriptionCase{"Hysteria2SalamanderLink",
                         {.protocol = "hysteria2", .obfsPassword = "salamander-secret"},
                         [](const Node& n) {
                           return "hy2://" + n.Password + "@" + address(n) +
                                  "?sni=proxy.test&insecure=1&obfs=salamander&obfs-password=" +
                                  n.Options->ObfsPassword + "#salamander\n";
                         },
                         true,
                         true},
        SubscriptionCase{
            "Hysteria2WrongSalamanderPasswordDoesNotGetThrough",
            {.protocol = "hysteria2", .obfsPassword = "salamander-secret"},
            [](const Node& n) {
              return "hy2://" + n.Password + "@" + address(n) +
                     "?sni=proxy.test&insecure=1&obfs=salamander&obfs-password=wrong#x\n";
            },
            false},
        SubscriptionCase{"TuicBBRLink",
                         {.protocol = "tuic", .congestionControl = "bbr"},
                         [](const Node& n) {
                           return "tuic://" + n.UUID + ":" + n.Password + "@" + address(n) +
                                  "?congestion_control=bbr&udp_relay_mode=native&alpn=h3"
                                  "&sni=proxy.test&allow_insecure=1#🇸🇬 新加坡 TUIC\n";
                         },
                         true,
                         true},
        SubscriptionCase{"ShadowsocksClashFlow",
                         {.protocol = "shadowsocks", .port = 8388},
                         [](const Node& n) {
                           return "proxies:\n  - {name: 🇭🇰 香港 SS, type: ss, server: " + n.Server +
                                  ", port: " + std::to_string(n.Port) +
                                  ", cipher: " + n.Options->Method + ", password: \"" + n.Password +
                                  "\", udp: true}\n";
                         },
                         true,
                         true},
        SubscriptionCase{"VmessTLSWSClashBlock",
                         {.protocol = "vmess", .transport = "ws", .tls = true},
                         [](const Node& n) {
                           return "proxies:\n"
                                  "  - name: 美国 VMess\n"
                                  "    type: vmess\n"
                                  "    server: " +
                                  n.Server + "\n    port: " + std::to_string(n.Port) +
                                  "\n    uuid: " + n.UUID +
                                  "\n    alterId: 0\n"
                                  "    cipher: auto\n"
                                  "    tls: true\n"
                                  "    servername: proxy.test\n"
                                  "    skip-cert-verify: true\n"
                                  "    network: ws\n"
                                  "    ws-opts:\n"
                                  "      path: /ws\n"
                                  "      headers:\n"
                                  "        Host: proxy.test\n";
                         }},
        SubscriptionCase{"Hysteria2SalamanderClashFlow",
                         {.protocol = "hysteria2", .obfsPassword = "salamander-secret"},
                         [](const Node& n) {
                           return "proxies:\n  - {name: 日本 HY2, type: hysteria2, server: " +
                                  n.Server + ", port: " + std::to_string(n.Port) +
                                  ", password: " + n.Password +
                                  ", obfs: salamander, obfs-password: " + n.Options->ObfsPassword +
                                  ", sni: proxy.test, skip-cert-verify: true, up: 100 Mbps, "
                                  "down: 200 Mbps}\n";
                         },
                         true,
                         true},
        SubscriptionCase{"TuicClashBlock",
                         {.protocol = "tuic", .congestionControl = "bbr"},
                         [](const Node& n) {
                           return "proxies:\n"
                                  "  - name: TUIC\n"
                                  "    type: tuic\n"
                                  "    server: " +
                                  n.Server + "\n    port: " + std::to_string(n.Port) +
                                  "\n    uuid: " + n.UUID + "\n    password: " + n.Password +
                                  "\n    congestion-controller: bbr\n"
                                  "    alpn:\n"
                                  "      - h3\n"
                                  "    sni: proxy.test\n"
                                  "    skip-cert-verify: true\n";
                         },
                         true,
                         true},
        // Behind a CDN the Host header picks the site; plain VLESS, so that
        // the front can read it.
        SubscriptionCase{"VlessWSHostBehindAFront",
                         {.protocol = "vless", .transport = "ws", .port = 8081},
                         [](const Node& n) {
                           return "proxies:\n  - {name: 德国 08, type: vless, server: " + n.Server +
                                  ", port: " + std::to_string(n.Port) + ", uuid: " + n.UUID +
                                  ", tls: false, network: ws, ws-opts: {path: /ws, headers: "
                                  "{Host: cdn.example.net}}}\n";
                         },
                         true,
                         false,
                         "cdn.example.net"},
        SubscriptionCase{"WrongHostDoesNotGetThrough",
                         {.protocol = "vless", .transport = "ws", .port = 8081},
                         [](const Node& n) {
                           return "vless://" + n.UUID + "@" + address(n) +
                                  "?security=none&type=ws&host=other.example.net&path=%2Fws#x\n";
                         },
                         false,
                         false,
                         "cdn.example.net"},
        // HTTPUpgrade, from a link and from Clash's WebSocket options: a
        // WebSocket client (no Sec-WebSocket-Accept in the answer, frames in
        // the stream) does not get through.
        SubscriptionCase{"VlessHTTPUpgradeClashFlow",
                         {.protocol = "vless", .port = 8081},
                         [](const Node& n) {
                           return "proxies:\n  - {name: 升级 09, type: vless, server: " + n.Server +
                                  ", port: " + std::to_string(n.Port) + ", uuid: " + n.UUID +
                                  ", tls: false, network: ws, ws-opts: {path: /up, "
                                  "v2ray-http-upgrade: true, headers: {Host: cdn.example.net}}}\n";
                         },
                         true,
                         false,
                         "cdn.example.net",
                         "/up"},
        SubscriptionCase{"VlessHTTPUpgradeLink",
                         {.protocol = "vless", .port = 8081},
                         [](const Node& n) {
                           return "vless://" + n.UUID + "@" + address(n) +
                                  "?security=none&type=httpupgrade&host=cdn.example.net&"
                                  "path=%2Fup#upgrade\n";
                         },
                         true,
                         false,
                         "cdn.example.net",
                         "/up"},
        SubscriptionCase{"WrongHTTPUpgradePathDoesNotGetThrough",
                         {.protocol = "vless", .port = 8081},
                         [](const Node& n) {
                           return "vless://" + n.UUID + "@" + address(n) +
                                  "?security=none&type=httpupgrade&host=cdn.example.net&"
                                  "path=%2Fother#x\n";
                         },
                         false,
                         false,
                         "cdn.example.net",
                         "/up"},
        // HTTP/2 for VLESS as for VMess.
        SubscriptionCase{"VlessHTTP2ClashBlock",
                         {.protocol = "vless", .transport = "h2", .tls = true},
                         [](const Node& n) {
                           return "proxies:\n  - name: h2\n    type: vless\n    server: " +
                                  n.Server + "\n    port: " + std::to_string(n.Port) +
                                  "\n    uuid: " + n.UUID +
                                  "\n    tls: true\n    servername: proxy.test\n"
                                  "    skip-cert-verify: true\n    network: h2\n"
                                  "    h2-opts:\n      host: [proxy.test]\n      path: /ws\n";
                         }},
        // shadow-tls: the Shadowsocks outbound dials through a shadowtls one.
        SubscriptionCase{"ShadowsocksShadowTLSClash",
                         {.protocol = "shadowsocks", .shadowTLSPassword = "st-secret"},
                         [](const Node& n) {
                           return "proxies:\n  - {name: st, type: ss, server: " + n.Server +
                                  ", port: " + std::to_string(n.Port) +
                                  ", cipher: " + n.Options->Method + ", password: \"" + n.Password +
                                  "\", plugin: shadow-tls, skip-cert-verify: true, "
                                  "plugin-opts: {host: proxy.test, password: st-secret, "
                                  "version: 3}}\n";
                         }},
        // UDP over TCP: the datagram goes inside the TCP stream, even where
        // the entry says the server relays no UDP of its own.
        SubscriptionCase{"ShadowsocksUDPOverTCPClash",
                         {.protocol = "shadowsocks", .port = 8388},
                         [](const Node& n) {
                           return "proxies:\n  - {name: UoT, type: ss, server: " + n.Server +
                                  ", port: " + std::to_string(n.Port) +
                                  ", cipher: " + n.Options->Method + ", password: \"" + n.Password +
                                  "\", udp: false, udp-over-tcp: true}\n";
                         },
                         true,
                         true},
        // A certificate pin wins over "insecure": the pin cannot be applied
        // (the core pins public keys), so the certificate is verified, and
        // the test server's self-signed one is refused.
        SubscriptionCase{"PinnedHysteria2LinkWithAnotherCertificateIsRefused",
                         {.protocol = "hysteria2"},
                         [](const Node& n) {
                           return "hysteria2://" + n.Password + "@" + address(n) +
                                  "/?sni=proxy.test&insecure=1&pinSHA256=" + std::string(64, 'a') +
                                  "#pinned\n";
                         },
                         false},
        SubscriptionCase{"PinnedClashTrojanWithAnotherCertificateIsRefused",
                         {.protocol = "trojan", .tls = true},
                         [](const Node& n) {
                           return "proxies:\n  - {name: pinned, type: trojan, server: " + n.Server +
                                  ", port: " + std::to_string(n.Port) + ", password: \"" +
                                  n.Password +
                                  "\", sni: proxy.test, skip-cert-verify: true, "
                                  "fingerprint: " +
                                  std::string(64, 'b') + "}\n";
                         },
                         false},
        SubscriptionCase{
            "WrongWSPathDoesNotGetThrough",
            {.protocol = "vless", .transport = "ws", .tls = true},
            [](const Node& n) {
              return "vless://" + n.UUID + "@" + address(n) +
                     "?security=tls&sni=proxy.test&allowInsecure=1&type=ws&path=%2Fwrong#x\n";
            },
            false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvale
