#include "tests/corerun/traffic_world.h"

#include "internal/core/coreconfig/config.h"

namespace korvale {

using namespace korvale::testkit;

namespace {
const std::string kSecret = "8f14e45fceea167a5a36dedd4bea2543";
}

void TrafficWorld::StartServer(const ProxyServerOptions& options) {
  KT_ASSIGN_OR_FAIL(TestHost made, TestHost::Create());
  host = std::make_unique<TestHost>(std::move(made));
  KT_ASSIGN_OR_FAIL(target,
                    HttpTarget::Start(host->host, TestHost::kTargetAddr, kTargetPort, kTargetBody));
  KT_ASSIGN_OR_FAIL(echo, UdpEcho::Start(host->host, TestHost::kTargetAddr, kEchoPort));
  KT_ASSIGN_OR_FAIL(server, StartProxyServer(*host, dir, options));
}

void TrafficWorld::StartClient(const Node& node) {
  KT_ASSIGN_OR_FAIL(std::string rules, dir.MakeDir("rule-sets"));
  KT_ASSERT_OK(WriteRuleSets(rules));
  auto doc = BuildConfig(node, DefaultSettings(), rules, kSecret);
  ASSERT_TRUE(doc.ok()) << doc.error().text();
  document = doc.value();
  KT_ASSIGN_OR_FAIL(std::string config, dir.Write("config.json", document));
  KT_ASSIGN_OR_FAIL(core, StartCore(host->client, config, dir.File("client.log"), kSecret));
}

std::string TrafficWorld::TargetURL() const {
  return std::string("http://") + TestHost::kTargetAddr + ":" + std::to_string(kTargetPort) + "/";
}

Result<HttpReply> TrafficWorld::GetTargetThroughProxy() const {
  return HttpGet(host->client, TargetURL(),
                 {.proxy = kMixedProxy, .timeout = std::chrono::seconds(5)});
}

void TrafficWorld::ExpectUdpThroughProxy() const {
  auto answer = Socks5UdpExchange(host->client, "127.0.0.1", 7890, TestHost::kTargetAddr, kEchoPort,
                                  "ping over udp", std::chrono::seconds(5));
  ASSERT_TRUE(answer.ok()) << answer.error().text() << Outputs();
  EXPECT_EQ(answer.value(), "echo:ping over udp");
  EXPECT_GE(echo->datagrams(), 1);
}

std::string TrafficWorld::Outputs() const {
  return "\nclient:\n" + (core ? core->Output() : std::string("(not started)")) + "\nserver:\n" +
         (server.process ? server.process->Output() : std::string("(not started)"));
}

}  // namespace korvale
