// Real traffic through the proxy outbound: a sing-box server on a test host,
// the client core on the document the builder made, and requests through the
// mixed inbound to a target the client namespace has no route to, so that an
// answer proves the bytes went through the server.
#include <gtest/gtest.h>

#include "internal/core/coreconfig/config.h"
#include "tests/support/testing.h"

namespace korvale {
namespace {

using namespace korvale::testkit;

constexpr int kTargetPort = 8080;
constexpr int kEchoPort = 5353;
const std::string kSecret = "8f14e45fceea167a5a36dedd4bea2543";

struct TrafficCase {
  const char* name;
  ProxyServerOptions server;
  bool udp;  // also send a datagram through the SOCKS5 side of the mixed inbound
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const TrafficCase& c, std::ostream* os) { *os << c.name; }

class TrafficThroughServer : public ::testing::TestWithParam<TrafficCase> {};

TEST_P(TrafficThroughServer, ReachesTargetOnlyViaProxy) {
  const TrafficCase& c = GetParam();
  TempDir dir;
  KT_ASSIGN_OR_FAIL(TestHost host, TestHost::Create());
  KT_ASSIGN_OR_FAIL(auto target, HttpTarget::Start(host.host, TestHost::kTargetAddr, kTargetPort,
                                                   "hello from the test host"));
  KT_ASSIGN_OR_FAIL(auto echo, UdpEcho::Start(host.host, TestHost::kTargetAddr, kEchoPort));
  KT_ASSIGN_OR_FAIL(ProxyServer server, StartProxyServer(host, dir, c.server));

  KT_ASSIGN_OR_FAIL(std::string rules, dir.MakeDir("rule-sets"));
  KT_ASSERT_OK(WriteRuleSets(rules));
  auto doc = BuildConfig(server.node, DefaultSettings(), rules, kSecret);
  ASSERT_TRUE(doc.ok()) << doc.error().text();
  KT_ASSIGN_OR_FAIL(std::string config, dir.Write("config.json", doc.value()));
  KT_ASSIGN_OR_FAIL(auto core, StartCore(host.client, config, dir.File("client.log"), kSecret));

  std::string url =
      std::string("http://") + TestHost::kTargetAddr + ":" + std::to_string(kTargetPort) + "/";
  // Control: the client side cannot reach the target by itself.
  EXPECT_FALSE(HttpGet(host.client, url, {.timeout = std::chrono::milliseconds(500)}).ok());

  auto reply =
      HttpGet(host.client, url, {.proxy = kMixedProxy, .timeout = std::chrono::seconds(5)});
  ASSERT_TRUE(reply.ok()) << reply.error().text() << "\nclient:\n"
                          << core->Output() << "\nserver:\n"
                          << server.process->Output();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "hello from the test host");
  EXPECT_EQ(target->requests(), 1);

  if (c.udp) {
    auto answer = Socks5UdpExchange(host.client, "127.0.0.1", 7890, TestHost::kTargetAddr,
                                    kEchoPort, "ping over udp", std::chrono::seconds(5));
    ASSERT_TRUE(answer.ok()) << answer.error().text() << "\nclient:\n"
                             << core->Output() << "\nserver:\n"
                             << server.process->Output();
    EXPECT_EQ(answer.value(), "echo:ping over udp");
    EXPECT_GE(echo->datagrams(), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, TrafficThroughServer,
    ::testing::Values(
        TrafficCase{"TrojanTLS", {.protocol = "trojan", .tls = true}, true},
        TrafficCase{"VlessTLSWS", {.protocol = "vless", .transport = "ws", .tls = true}, true},
        TrafficCase{
            "VlessRealityGRPC", {.protocol = "vless", .transport = "grpc", .reality = true}, true},
        TrafficCase{"VlessRealityVision",
                    {.protocol = "vless", .reality = true, .flow = "xtls-rprx-vision"},
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvale
