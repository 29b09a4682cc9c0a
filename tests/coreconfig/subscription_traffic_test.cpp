// Nodes as a subscription gives them carry real traffic: a sing-box server on
// a test host, the subscription a provider would serve for it (links, base64,
// Clash YAML in block and flow style, with exactly the server's options), the
// node read from it, the document the builder makes, and a request through
// the client core to a target only the server can reach. A node whose options
// differ from the server's (a wrong path) does not get through.
#include <gtest/gtest.h>

#include <string>

#include "internal/core/base/text_util.h"
#include "internal/core/coreconfig/config.h"
#include "internal/core/subscription/subscription.h"
#include "tests/support/testing.h"

namespace korvale {
namespace {

using namespace korvale::testkit;

constexpr int kTargetPort = 8080;
const std::string kSecret = "7c4a8d09ca3762af61e59520943dc264";

std::string address(const Node& n) { return n.Server + ":" + std::to_string(n.Port); }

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
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const SubscriptionCase& c, std::ostream* os) { *os << c.name; }

class SubscriptionNode : public ::testing::TestWithParam<SubscriptionCase> {};

TEST_P(SubscriptionNode, CarriesTrafficWithTheSubscriptionsOptions) {
  const SubscriptionCase& c = GetParam();
  TempDir dir;
  KT_ASSIGN_OR_FAIL(TestHost host, TestHost::Create());
  KT_ASSIGN_OR_FAIL(auto target, HttpTarget::Start(host.host, TestHost::kTargetAddr, kTargetPort,
                                                   "hello from the test host"));
  KT_ASSIGN_OR_FAIL(ProxyServer server, StartProxyServer(host, dir, c.server));

  const std::string body = c.body(server.node);
  auto parsed = ParseSubscription(body, nullptr);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text() << "\n" << body;
  ASSERT_EQ(parsed->Nodes.size(), 1u) << body;
  const Node& node = parsed->Nodes[0];

  KT_ASSIGN_OR_FAIL(std::string rules, dir.MakeDir("rule-sets"));
  KT_ASSERT_OK(WriteRuleSets(rules));
  auto doc = BuildConfig(node, DefaultSettings(), rules, kSecret);
  ASSERT_TRUE(doc.ok()) << doc.error().text();
  KT_ASSIGN_OR_FAIL(std::string config, dir.Write("config.json", doc.value()));
  KT_ASSIGN_OR_FAIL(auto core, StartCore(host.client, config, dir.File("client.log"), kSecret));

  const std::string url =
      std::string("http://") + TestHost::kTargetAddr + ":" + std::to_string(kTargetPort) + "/";
  auto reply =
      HttpGet(host.client, url, {.proxy = kMixedProxy, .timeout = std::chrono::seconds(5)});
  if (!c.reaches) {
    EXPECT_FALSE(reply.ok() && reply->status == 200) << "a wrong node got through";
    EXPECT_EQ(target->requests(), 0);
    return;
  }
  ASSERT_TRUE(reply.ok()) << reply.error().text() << "\nbody:\n"
                          << body << "\nconfig:\n"
                          << doc.value() << "\nclient:\n"
                          << core->Output() << "\nserver:\n"
                          << server.process->Output();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "hello from the test host");
  EXPECT_EQ(target->requests(), 1);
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
