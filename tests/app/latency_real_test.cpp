// Delay tests through the real probe core in the test world: a Trojan and a
// Hysteria2 server on the test host, reached through the client's default
// route as a real server is, and an HTTPS target on the host that only those
// servers can name. Working nodes answer; a wrong password and a closed port fail, whether
// the application is disconnected or connected through the real helper, with
// the system proxy or with TUN. Quitting during a test leaves no probe core.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "tests/app/app_fixture.h"
#include "tests/app/probe_world.h"
#include "tests/support/https_target.h"
#include "tests/support/testing.h"

namespace korvale::apptest {
namespace {

namespace fs = std::filesystem;
using testkit::NetNamespace;
using testkit::TestHost;

// The processes whose command line mentions `text`.
std::vector<int> processesMentioning(const std::string& text) {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = testkit::ReadFileOrEmpty(e.path() / "cmdline");
    if (cmd.find(text) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

struct WorldCase {
  const char* name;
  bool connect;          // connected through the real helper while testing
  bool tun;              // TUN instead of the system proxy
  bool toWrongPassword;  // connected to the node that does not answer
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const WorldCase& c, std::ostream* os) { *os << c.name; }

class ProbeOutcomes : public ProbeWorld, public ::testing::WithParamInterface<WorldCase> {};

TEST_P(ProbeOutcomes, EachNodeShowsWhatItReallyDoes) {
  const WorldCase& c = GetParam();
  if (c.connect) startHelper();
  if (HasFatalFailure()) return;
  LogCapture log{dir};
  inClient([&] {
    RecordingShell shell;  // outlives the App, whose threads may still send
    auto app = NewApp(options());
    const Node& connectTo = c.toWrongPassword ? wrongPassword : good;
    ASSERT_TRUE(store(*app, {good, wrongPassword, closedPort, hysteria2}, c.tun, connectTo));
    app->startup(&shell);
    if (c.connect) {
      const Status st = app->Connect();
      ASSERT_TRUE(st.ok()) << st.error().text() << testkit::ReadFileOrEmpty(tmp.File("helper.log"));
      // The check after connecting went through the connected node.
      const std::string hint =
          c.toWrongPassword ? "已连接，但节点没有响应：无法经由节点访问测速地址" : "";
      ASSERT_TRUE(WaitFor(
          [&] {
            return log.Text().find(c.toWrongPassword ? "已连接，但节点没有响应"
                                                     : "节点检查：delay=") != std::string::npos;
          },
          10s))
          << log.Text();
      // The check logs its outcome before it sets the hint.
      EXPECT_TRUE(WaitFor([&] { return app->GetState().ConnectionHint == hint; }))
          << app->GetState().ConnectionHint;
      EXPECT_EQ(app->GetState().Status, "connected");
    }

    const int hitsBefore = target->requests();
    ASSERT_TRUE(app->TestAllLatency().ok());
    const View v = app->GetState();
    for (const Node* n : {&good, &hysteria2}) {
      ASSERT_EQ(v.Latencies.count(FirstID(*n)), 1u)
          << n->Name << "; failures: " << nlohmann::json(v.LatencyFailures);
    }
    EXPECT_EQ(v.Latencies.size(), 2u);
    EXPECT_EQ(v.LatencyFailures.at(FirstID(wrongPassword)), "无法经由节点访问测速地址");
    EXPECT_EQ(v.LatencyFailures.at(FirstID(closedPort)), "无法经由节点访问测速地址");
    // Only the nodes that work brought a request to the target; in TUN mode
    // connected to the silent node this also shows the probe's own
    // connections left by the physical interface, not through the TUN.
    EXPECT_EQ(target->requests() - hitsBefore, 2) << nlohmann::json(v.Latencies);

    auto one = app->TestLatency(FirstID(good));
    ASSERT_TRUE(one.ok()) << one.error().text();
    EXPECT_FALSE(app->TestLatency(FirstID(closedPort)).ok());
    if (c.connect) {
      ASSERT_TRUE(app->Disconnect().ok());
      EXPECT_EQ(app->GetState().ConnectionHint, "");
    }
  });
  // Nothing of the probe cores is left: no process, no file.
  EXPECT_TRUE(processesMentioning(dir.path() + "/korvale-probe-").empty());
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename().string().rfind("korvale-probe-", 0), std::string::npos)
        << e.path();
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ProbeOutcomes,
                         ::testing::Values(WorldCase{"Disconnected", false, false, false},
                                           WorldCase{"SystemProxy", true, false, false},
                                           WorldCase{"SystemProxySilentNode", true, false, true},
                                           WorldCase{"Tun", true, true, false},
                                           WorldCase{"TunSilentNode", true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProbeWorld, QuittingDuringATestLeavesNoProbeCore) {
  inClient([&] {
    RecordingShell shell;
    auto app = NewApp(options());
    // Servers that never answer: every request would wait out its 4 s.
    std::vector<Node> silent;
    for (int i = 0; i < 24; ++i) {
      Node n = good;
      n.Name = "silent " + std::to_string(i);
      n.Server = "198.19.0.99";
      silent.push_back(n);
    }
    ASSERT_TRUE(store(*app, silent, false, silent[0]));
    app->startup(&shell);
    const std::string mark = dir.path() + "/korvale-probe-";
    auto all = std::async(std::launch::async, [&] { return app->TestAllLatency(); });
    // The probe core answers once it has read its configuration, and then
    // its private directory is gone: from there the requests are sent. (A
    // core still starting is ended by the test's own thread, not the quit.)
    auto answering = [&] {
      if (processesMentioning(mark).empty()) return false;
      for (const auto& e : fs::directory_iterator(dir.path())) {
        if (e.is_directory() && e.path().filename().string().rfind("korvale-probe-", 0) == 0) {
          return false;
        }
      }
      return true;
    };
    ASSERT_TRUE(WaitFor(answering, 20s));
    std::this_thread::sleep_for(300ms);  // the requests are under way
    const auto start = std::chrono::steady_clock::now();
    app->shutdown();
    EXPECT_TRUE(processesMentioning(mark).empty()) << "the quit stops the probe core at once";
    ASSERT_EQ(all.wait_for(3s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_TRUE(app->GetState().LatencyFailures.empty()) << "a quit is no verdict on the nodes";
  });
}

// The probe core's files: a private directory and a private configuration,
// gone again when the core cannot start; the error carries the core's words.
TEST(ProbeCoreFiles, PrivateWhileNeededAndRemovedWhenTheCoreFails) {
  ScratchDir dir;
  const std::string fake = dir.File("fails-like-a-core");
  std::ofstream(fake) << "#!/bin/sh\nstat -c %a \"$(dirname \"$3\")\" \"$3\" > '"
                      << dir.File("modes") << "'\necho 'FATAL decode config: bad'\nexit 1\n";
  fs::permissions(fake, fs::perms(0755));
  const std::string runs = dir.File("runs");
  fs::create_directories(runs);
  ProbeOptions o{.corePath = fake, .runDir = runs};
  auto core = ProbeCore::Start({MakeNode("n")}, DefaultSettings(), o);
  ASSERT_FALSE(core.ok());
  EXPECT_EQ(core.error().text(), "测速内核启动失败：FATAL decode config: bad");
  EXPECT_EQ(ReadAll(dir.File("modes")), "700\n600\n");
  EXPECT_TRUE(fs::is_empty(runs));

  o.corePath = dir.File("no-such-core");
  core = ProbeCore::Start({MakeNode("n")}, DefaultSettings(), o);
  ASSERT_FALSE(core.ok());
  EXPECT_EQ(core.error().text(), "找不到代理内核：" + o.corePath);
}

}  // namespace
}  // namespace korvale::apptest
