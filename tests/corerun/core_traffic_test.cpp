// Real traffic through the proxy outbound: a sing-box server on a test host,
// the client core on the document the builder made, and requests through the
// mixed inbound to a target the client namespace has no route to, so that an
// answer proves the bytes went through the server.
#include <gtest/gtest.h>

#include "tests/corerun/traffic_world.h"

namespace korvale {
namespace {

using namespace korvale::testkit;

struct TrafficCase {
  const char* name;
  ProxyServerOptions server;
  bool udp;  // also send a datagram through the SOCKS5 side of the mixed inbound
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const TrafficCase& c, std::ostream* os) { *os << c.name; }

class TrafficThroughServer : public TrafficWorld,
                             public ::testing::WithParamInterface<TrafficCase> {};

TEST_P(TrafficThroughServer, ReachesTargetOnlyViaProxy) {
  const TrafficCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartServer(c.server));
  ASSERT_NO_FATAL_FAILURE(StartClient(server.node));

  // Control: the client side cannot reach the target by itself.
  EXPECT_FALSE(
      HttpGet(host->client, TargetURL(), {.timeout = std::chrono::milliseconds(500)}).ok());

  auto reply = GetTargetThroughProxy();
  ASSERT_TRUE(reply.ok()) << reply.error().text() << Outputs();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, kTargetBody);
  EXPECT_EQ(target->requests(), 1);
  if (c.udp) ExpectUdpThroughProxy();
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
