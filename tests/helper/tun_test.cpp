// TUN mode through the real helper and the real core, in the world of
// tests/support/tun_world.h. What a user must never see: a lookup or a request outside the tunnel
// while connected (also while the configuration changes), IPv6 packets of a tunnelled connection on
// the uplink, and routing left behind by a core that ended without cleaning up.
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "internal/core/base/process.h"
#include "tests/helper/helper_run.h"
#include "tests/support/singbox.h"
#include "tests/support/tun_world.h"

namespace korvale::testhelper {
namespace {

using testkit::TestHost;

class TunMode : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = testkit::TunWorld::Create(dir);
    ASSERT_TRUE(made.ok()) << made.error().text();
    tun = std::move(made).value();
    RunOptions ro;
    ro.netns = &tun->net.client;
    helper = std::make_unique<HelperRun>(ro);
    std::filesystem::create_directories(helper->dataDir() + "/rule-sets");
    KT_ASSERT_OK(testkit::WriteRuleSets(helper->dataDir() + "/rule-sets"));
    KT_ASSERT_OK(helper->Start());
  }

  Settings tunSettings(const std::string& mode, bool verbose = false) const {
    Settings s = DefaultSettings();
    s.Mode = mode;
    s.UseTUN = true;
    s.AdBlock = false;
    s.VerboseLog = verbose;
    return s;
  }
  // Starts a TUN core on server `n` and returns its pid.
  pid_t startTun(size_t n, const Settings& s) {
    auto r = helper->Start(tun->servers.at(n).node, s);
    EXPECT_EQ(r.value("ok", false), true) << r.dump() << "\n" << helper->HelperLog();
    return r.value("pid", 0);
  }
  bool routingGone() {
    return Eventually([&] { return testkit::TunRouting(tun->net.client).empty(); }, 10s);
  }

  testkit::TempDir dir;
  std::unique_ptr<testkit::TunWorld> tun;
  std::unique_ptr<HelperRun> helper;
};

// Twenty configuration changes while connected, alternating a settings
// change (the routing mode) and a node switch, each a "start" over the
// running core, with the user's programs busy all along.
TEST_F(TunMode, ReconnectsLetNothingPastTheTunnel) {
  startTun(0, tunSettings("rule"));
  testkit::UserTraffic user(tun->net.client);
  ASSERT_TRUE(Eventually([&] { return user.Requests() >= 3; }, 10s)) << "no request got through";
  size_t node = 0;
  std::string mode = "rule";
  for (int i = 0; i < 20; ++i) {
    if (i % 2 == 0) {
      mode = mode == "rule" ? "global" : "rule";
    } else {
      node = 1 - node;
    }
    ASSERT_GT(startTun(node, tunSettings(mode)), 0) << "reconnect " << i;
    const int before = user.Requests();
    ASSERT_TRUE(Eventually([&] { return user.Requests() > before; }, 10s))
        << "reconnect " << i << ": no request through the new core";
  }
  EXPECT_EQ(tun->resolvers->Asked(testkit::kProxiedName), 0) << "lookups in clear text";
  EXPECT_EQ(tun->site->From(TestHost::kClientAddr), 0) << "requests from the user's own address";
  EXPECT_GE(tun->site->Total(), 20);
}

// A new configuration the core refuses: the answer says so, and nothing of
// the old tunnel or of the block stays behind to cut the user off unseen.
TEST_F(TunMode, AFailedReplacementAnswersAndLeavesNoBlock) {
  startTun(0, tunSettings("global"));
  // Rule mode needs the rule sets, which are gone: the new core exits at once.
  std::filesystem::remove_all(helper->dataDir() + "/rule-sets");
  auto r = helper->Start(tun->servers[0].node, tunSettings("rule"));
  EXPECT_EQ(r.value("ok", true), false) << r.dump();
  EXPECT_EQ(r.value("error", "").rfind("内核进程已退出", 0), 0u) << r.dump();
  EXPECT_TRUE(routingGone()) << testkit::Joined(testkit::TunRouting(tun->net.client));
  // The uplink works again, outside any tunnel.
  std::string peer;
  KT_ASSERT_OK(tun->net.client.Run([&] {
    httplib::Client c(TestHost::kTargetAddr, 80);
    if (auto res = c.Get("/")) peer = res->body;
  }));
  EXPECT_EQ(peer, TestHost::kClientAddr);
}

TEST_F(TunMode, TunnelledIPv6LeavesNothingOnTheUplink) {
  startTun(0, tunSettings("global"));
  testkit::ProcessOptions po;
  // Connections only: the uplink's own neighbour discovery and multicast
  // reports are no traffic of the user's.
  po.argv = {"/usr/bin/tcpdump", "-i", "kc0", "-n", "-l", "ip6 and (tcp or udp)"};
  po.netns = &tun->net.client;
  po.logPath = dir.File("tcpdump.log");
  auto capture = testkit::Process::Start(po);
  ASSERT_TRUE(capture.ok()) << capture.error().text();
  ASSERT_TRUE(Eventually(
      [&] { return (*capture)->Output().find("listening on") != std::string::npos; }, 10s))
      << (*capture)->Output();
  int answered = 0;
  KT_ASSERT_OK(tun->net.client.Run([&] {
    // Plain requests, and requests from a socket bound to the address the
    // kernel gave the first ones (the tunnel's): packets the kernel routes
    // afresh by their source, as it does the last ACKs of a connection.
    for (bool bound : {false, true}) {
      for (int i = 0; i < 5; ++i) {
        std::vector<std::string> args = {"-sS",       "--max-time", "5",           "-o",
                                         "/dev/null", "-w",         "%{http_code}"};
        if (bound) args.insert(args.end(), {"--interface", testkit::kTunAddr6});
        args.push_back(std::string("http://[") + testkit::kSiteAddr6 + "]/");
        auto run = runTool("/usr/bin/curl", args, ToolOutput::kStdout);
        answered += run.ok() && run->output == "200";
      }
    }
  }));
  EXPECT_EQ(answered, 10) << testkit::ReadFileOrEmpty(helper->logDir() + "/sing-box.log");
  // Late packets of those connections (their last ACKs) count too.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  (*capture)->Stop();
  const std::string seen = (*capture)->Output();
  EXPECT_EQ(seen.find(" IP6 "), std::string::npos) << seen;
  EXPECT_EQ(tun->site->From(testkit::kClientAddr6), 0);
}

// However the core ends without cleaning up, its routing goes: killed, the
// helper that reaps it removes it; with the helper killed (the core then
// dies of it or lives on, by its log level), the next helper removes it.
TEST_F(TunMode, KilledCoreLeavesNoRouting) {
  const pid_t pid = startTun(0, tunSettings("rule"));
  ASSERT_GT(pid, 0);
  ASSERT_FALSE(testkit::TunRouting(tun->net.client).empty()) << "the core set up no routing";
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(helper->WaitForLog("内核退出")) << helper->HelperLog();
  EXPECT_TRUE(routingGone()) << testkit::Joined(testkit::TunRouting(tun->net.client));
}

TEST_F(TunMode, KilledHelperLeavesNoRoutingAtEitherLogLevel) {
  for (bool verbose : {true, false}) {
    SCOPED_TRACE(verbose ? "debug" : "warn");
    const pid_t pid = startTun(0, tunSettings("rule", verbose));
    ASSERT_GT(pid, 0);
    ASSERT_FALSE(testkit::TunRouting(tun->net.client).empty());
    helper->Kill();
    // The user's programs make the core write (or not, at warn level).
    KT_ASSERT_OK(tun->net.client.Run([&] {
      httplib::Client c(TestHost::kTargetAddr, 80);
      c.set_connection_timeout(std::chrono::seconds(1));
      (void)c.Get("/");
    }));
    KT_ASSERT_OK(helper->Start());
    EXPECT_TRUE(Eventually([&] { return !ProcessAlive(pid); }, 10s)) << "the core outlived both";
    EXPECT_TRUE(routingGone()) << testkit::Joined(testkit::TunRouting(tun->net.client));
  }
}

}  // namespace
}  // namespace korvale::testhelper
