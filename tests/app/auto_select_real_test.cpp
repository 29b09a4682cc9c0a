// A subscription's automatic choice with the real helper and core: it
// connects through the core's group, the status names the node in use and
// the core's own figures fill the latency table; when the server of that
// node stops, a request through the proxy succeeds again within 30 s, on
// the other node. For bench/auto_select_failover.sh: KORVALE_FAILOVER_REPORT
// names a file that receives the time it took, and KORVALE_PROBE_COST_SECONDS
// keeps the connection in use that long before and after the stop, to count
// the group's test requests per node and minute into the same file.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/app/app_fixture.h"
#include "tests/app/probe_world.h"
#include "tests/support/net_wait.h"
#include "tests/support/singbox.h"

namespace korvale::apptest {
namespace {

using Clock = std::chrono::steady_clock;
using testkit::TestHost;

constexpr int kSecondTrojanPort = 445;
constexpr int kPagePort = 8080;
// A page on the test host by a name only the servers resolve: an answer
// proves the request went through one of them.
constexpr const char* kPageURL = "http://target.test:8080/";
// The longest a user waits for a working node again, as the product promises.
constexpr auto kFailoverBound = std::chrono::seconds(30);

class AutoSelectWorld : public ProbeWorld {
 protected:
  void SetUp() override {
    ProbeWorld::SetUp();
    if (HasFatalFailure()) return;
    testkit::ProxyServerOptions trojan{
        .protocol = "trojan", .tls = true, .port = kSecondTrojanPort};
    trojan.address = TestHost::kTargetAddr;
    trojan.hosts = {{kTargetName, TestHost::kTargetAddr}};
    KT_ASSIGN_OR_FAIL(secondServer, testkit::StartProxyServer(*host, tmp, trojan));
    second = secondServer.node;
    second.Name = "second";
    KT_ASSIGN_OR_FAIL(
        page, testkit::HttpTarget::Start(host->host, TestHost::kTargetAddr, kPagePort, "page"));
    startHelper();
  }

  bool pageThroughProxy() {
    auto reply =
        testkit::HttpGet(host->client, kPageURL,
                         {.proxy = testkit::kMixedProxy, .timeout = std::chrono::seconds(3)});
    return reply.ok() && reply->status == 200 && reply->body == "page";
  }

  // For the bench only: keeps the connection in use (a request every 2 s, so
  // the group never idles) for KORVALE_PROBE_COST_SECONDS less `already`;
  // the minutes held, 0 without the variable.
  double holdInUse(std::chrono::milliseconds already = {}) {
    const char* text = std::getenv("KORVALE_PROBE_COST_SECONDS");
    if (text == nullptr) return 0;
    const auto until = Clock::now() + std::chrono::seconds(std::atoi(text)) - already;
    const auto start = Clock::now();
    while (Clock::now() < until) {
      (void)pageThroughProxy();
      std::this_thread::sleep_for(2s);
    }
    return std::chrono::duration<double>(Clock::now() - start + already).count() / 60.0;
  }

  testkit::ProxyServer secondServer;
  Node second;
  std::unique_ptr<testkit::HttpTarget> page;
};

TEST_F(AutoSelectWorld, ConnectsShowsTheNodeInUseAndMovesOffAStoppedOne) {
  if (HasFatalFailure()) return;
  LogCapture log{dir};
  inClient([&] {
    RecordingShell shell;
    auto app = NewApp(options());
    ASSERT_TRUE(store(*app, {good, second}, false, good));
    const Subscription sub = CurrentSubscription(app->store().Snapshot());
    app->startup(&shell);
    ASSERT_TRUE(app->SelectNode(AutoSelectID(sub)).ok());
    const Status st = app->Connect();
    ASSERT_TRUE(st.ok()) << st.error().text() << testkit::ReadFileOrEmpty(tmp.File("helper.log"));

    // The status names the node the core's group picked, in the view and in
    // the status event the page renders.
    ASSERT_TRUE(WaitFor([&] { return !app->GetState().AutoNodeID.empty(); }, 20s)) << log.Text();
    const std::string inUse = app->GetState().AutoNodeID;
    ASSERT_TRUE(inUse == FirstID(good) || inUse == FirstID(second)) << inUse;
    EXPECT_EQ(app->GetState().Status, "connected");
    const auto statuses = shell.Events("status");
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back().payload.at("nodeID"), AutoSelectID(sub));
    EXPECT_EQ(statuses.back().payload.at("autoNodeID"), inUse);
    // The core's own first round fills the table for both nodes.
    EXPECT_TRUE(WaitFor(
        [&] {
          const View v = app->GetState();
          return v.Latencies.count(FirstID(good)) == 1 && v.Latencies.count(FirstID(second)) == 1;
        },
        15s))
        << nlohmann::json(app->GetState().Latencies);
    ASSERT_TRUE(pageThroughProxy()) << log.Text();
    const int hitsBefore = target->requests();
    const double costMinutes = holdInUse();
    const double costBefore =
        costMinutes > 0 ? (target->requests() - hitsBefore) / 2.0 / costMinutes : 0;

    // The server of the node in use goes away.
    const bool firstInUse = inUse == FirstID(good);
    (firstInUse ? server : secondServer).process->Stop();
    const auto stopped = Clock::now();
    const int hitsAfterStop = target->requests();
    bool back = false;
    while (Clock::now() - stopped < kFailoverBound && !back) {
      back = pageThroughProxy();
      if (!back) std::this_thread::sleep_for(200ms);
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped);
    ASSERT_TRUE(back) << "no working node within 30 s\n" << log.Text();
    // The status follows: it names the node that took over.
    EXPECT_TRUE(WaitFor([&] { return app->GetState().AutoNodeID != inUse; }, 5s));
    EXPECT_EQ(app->GetState().AutoNodeID, firstInUse ? FirstID(second) : FirstID(good));
    std::cout << "failover: " << took.count() << " ms\n";
    // Only the node still working reaches the target; the re-check included.
    const double afterMinutes = holdInUse(took);
    const double costAfter =
        afterMinutes > 0 ? (target->requests() - hitsAfterStop) / afterMinutes : 0;
    if (const char* report = std::getenv("KORVALE_FAILOVER_REPORT")) {
      std::ofstream out(report, std::ios::app);
      out << "failover_ms " << took.count() << "\n";
      if (costMinutes > 0) {
        out << "probe_requests_per_node_minute_before " << costBefore << "\n"
            << "probe_requests_per_node_minute_after " << costAfter << "\n";
      }
    }
    ASSERT_TRUE(app->Disconnect().ok());
    EXPECT_EQ(app->GetState().AutoNodeID, "");
  });
}

}  // namespace
}  // namespace korvale::apptest
