// The controller against the real helper (its test build, with a temporary
// layout and the networksetup stand-in) and the real core, all inside a
// network namespace of the test's own.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/app/app_fixture.h"
#include "tests/support/testing.h"
#include "tests/support/tun_world.h"

namespace korvale::apptest {
namespace {

namespace fs = std::filesystem;

// True once something accepts a connection at the path; a socket file that nobody listens on is
// not enough. The connection is closed unused, so SetUp can poll with it before the first request
// is sent.
bool socketAnswers(const std::string& path) {
  const int fd = testkit::ConnectUnix(path);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

class RealHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto core = testkit::SingBoxPath();
    ASSERT_TRUE(core.ok()) << core.error().text();
    setUpNetwork();
    if (HasFatalFailure()) return;

    const std::string data = dir.File("hdata");
    fs::create_directories(data + "/bin");
    installCore(data + "/bin/sing-box", *core);
    fs::create_directories(data + "/rule-sets");
    const Status rules = testkit::WriteRuleSets(data + "/rule-sets");
    ASSERT_TRUE(rules.ok()) << rules.error().text();
    std::ofstream(data + "/allowed-uid") << ::getuid() << "\n";
    nlohmann::json layout{{"dataDir", data},
                          {"logDir", dir.File("hlog")},
                          {"networksetup", KORVALE_NETWORKSETUP_BIN},
                          {"ps", "/bin/ps"},
                          {"adminGroup", "adm"}};
    layout.update(timings);
    std::ofstream(dir.File("layout.json")) << layout.dump();
    socket = data + "/helper.sock";
    startHelper();
  }
  // The helper on the test's layout, started from the test body's thread (its
  // parent-death signal follows that thread); returns once it answers.
  void startHelper() {
    testkit::ProcessOptions po;
    po.argv = {KORVALE_HELPER_BIN};
    po.netns = netns;
    po.env = std::vector<std::string>{"KORVALE_HELPER_LAYOUT=" + dir.File("layout.json"),
                                      "KORVALE_NETWORKSETUP_STATE=" + standIn(),
                                      "PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
    po.logPath = dir.File("helper-stderr.log");
    auto proc = testkit::Process::Start(po);
    ASSERT_TRUE(proc.ok()) << proc.error().text();
    helperProcess = std::move(proc).value();
    ASSERT_TRUE(WaitFor([&] { return socketAnswers(socket); }, 20s))
        << ReadAll(dir.File("helper-stderr.log"));
  }
  // The namespace the helper and the App run in: an empty one of its own.
  virtual void setUpNetwork() {
    auto ns = testkit::NetNamespace::Create();
    ASSERT_TRUE(ns.ok()) << ns.error().text();
    ownNetns = std::make_unique<testkit::NetNamespace>(std::move(ns).value());
    netns = ownNetns.get();
  }
  virtual void installCore(const std::string& at, const std::string& core) {
    fs::create_symlink(core, at);
  }
  std::string standIn() const { return dir.File("networksetup.json"); }
  nlohmann::json helperCall(HelperCommand cmd) {
    auto r = HelperClient(socket).call(cmd, nullptr, nullptr, 5s);
    return r.ok() ? nlohmann::json{{"running", r->Running}, {"proxyBackup", r->ProxyBackup}}
                  : nlohmann::json{{"error", r.error().text()}};
  }
  // An App on the product's time limits (the real core takes a while).
  std::unique_ptr<App> newApp() {
    auto o = TestOptions(dir, socket);
    o.helperClient = HelperClientOptions{};
    o.engine = EngineOptions{};
    return NewApp(o);
  }
  // Such an App whose subscription holds `nodes`, with `adjust` applied to
  // the stored state as well.
  std::unique_ptr<App> newAppWith(const std::vector<Node>& nodes,
                                  const std::function<void(State&)>& adjust = nullptr) {
    auto app = newApp();
    const Status stored = app->store().Update([&](State& s) {
      CurrentSubscription(s).Nodes = nodes;
      if (adjust) adjust(s);
      return Status::Ok();
    });
    if (!stored.ok()) ADD_FAILURE() << "storing the nodes: " << stored.error().text();
    return app;
  }
  // Every service the networksetup stand-in records has its web proxy off.
  // No record at all passes only when `mayBeUntouched` (never switched on).
  void expectWebProxyOff(bool mayBeUntouched = false) {
    const auto state = nlohmann::json::parse(ReadAll(standIn()), nullptr, false);
    if (!state.is_object()) {
      EXPECT_TRUE(mayBeUntouched) << "no networksetup record: " << ReadAll(standIn());
      return;
    }
    for (const auto& svc : state["services"]) {
      EXPECT_FALSE(svc["web"]["enabled"].get<bool>()) << svc.dump();
    }
  }
  // Runs `body` on a thread inside the namespace: the App, its engine's
  // threads and their loopback requests all live there.
  void inNamespace(const std::function<void()>& body) { ASSERT_TRUE(netns->Run(body).ok()); }

  ScratchDir dir;
  nlohmann::json timings = nlohmann::json::object();  // the helper's, over its defaults
  std::unique_ptr<testkit::NetNamespace> ownNetns;
  const testkit::NetNamespace* netns = nullptr;
  std::unique_ptr<testkit::Process> helperProcess;
  std::string socket;
};

TEST_F(RealHelperTest, ConnectSetsTheSystemProxyAndDisconnectRestoresIt) {
  inNamespace([&] {
    RecordingShell shell;  // outlives the App, whose threads may still send
    Node node = MakeNode("HK 1", "127.0.0.1", 9);
    node.SNI = "example.com";
    auto app = newAppWith({node});
    app->startup(&shell);
    shell.Clear();

    const Status st = app->Connect();
    ASSERT_TRUE(st.ok()) << st.error().text() << "\n" << ReadAll(dir.File("helper-stderr.log"));
    EXPECT_EQ(shell.StateStatuses().back(), "connected");
    const std::string on = ReadAll(standIn());
    EXPECT_NE(on.find("7890"), std::string::npos) << on;
    EXPECT_TRUE(app->GetState().Elevated);
    EXPECT_TRUE(WaitFor([&] { return !shell.Events("traffic").empty(); }, 5s));

    ASSERT_TRUE(app->Disconnect().ok());
    EXPECT_EQ(app->GetState().Status, "disconnected");
    expectWebProxyOff();
  });
}

// kill -9 of the helper while connected: its core ends with it, the view says
// that the system proxy may still be in use, and when a helper answers again
// (launchd's part on a Mac, the test's here) the App connects once by itself.
TEST_F(RealHelperTest, KilledHelperIsToldAndItsReturnConnectsOnce) {
  LogCapture log(dir);
  RecordingShell shell;  // outlives the App, whose threads may still send
  std::unique_ptr<App> app;
  inNamespace([&] {
    Node node = MakeNode("HK 1", "127.0.0.1", 9);
    node.SNI = "example.com";
    app = newAppWith({node});
    app->startup(&shell);
    const Status st = app->Connect();
    ASSERT_TRUE(st.ok()) << st.error().text() << "\n" << ReadAll(dir.File("helper-stderr.log"));
  });
  ASSERT_TRUE(app && app->GetState().Status == "connected");

  ASSERT_EQ(::kill(helperProcess->pid(), SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return app->GetState().Error == kHelperLostText; }, 15s))
      << app->GetState().Error;
  View v = app->GetState();
  EXPECT_EQ(v.Status, "disconnected");
  EXPECT_TRUE(v.HelperStopped);
  EXPECT_FALSE(v.Elevated);
  // Until a helper answers, the text stays what is true.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(app->GetState().Error, kHelperLostText);

  helperProcess.reset();
  startHelper();
  ASSERT_TRUE(WaitFor(
      [&] {
        const View now = app->GetState();
        return now.Status == "connected" && now.Notice == kHelperBackNotice;
      },
      30s))
      << app->GetState().Status << " " << app->GetState().Error;
  v = app->GetState();
  EXPECT_EQ(v.Error, "");
  EXPECT_TRUE(v.Elevated);
  EXPECT_NE(ReadAll(standIn()).find("7890"), std::string::npos) << "the proxy is not on again";
  // Once: the first connect and the automatic one.
  const std::string text = log.Text();
  size_t connects = 0;
  for (size_t at = text.find("连接：node="); at != std::string::npos;
       at = text.find("连接：node=", at + 1)) {
    ++connects;
  }
  EXPECT_EQ(connects, 2u) << text;
  inNamespace([&] { ASSERT_TRUE(app->Disconnect().ok()); });
}

class HangingRestoreTest : public RealHelperTest {
 protected:
  HangingRestoreTest() { timings = {{"restoreRetryEveryMs", 300}}; }
  void setStandInFailures(const nlohmann::json& failures) {
    auto state = nlohmann::json::parse(ReadAll(standIn()));
    state["failures"] = failures;
    std::ofstream(standIn()) << state.dump();
  }
};

// networksetup hangs while the disconnect restores the system proxy: the
// disconnect still ends in time and the user reads that the original
// settings come back later, which the helper's retry then does.
TEST_F(HangingRestoreTest, DisconnectSaysTheProxySettingsComeBackLater) {
  inNamespace([&] {
    RecordingShell shell;  // outlives the App, whose threads may still send
    auto app = newAppWith({MakeNode("HK 1", "127.0.0.1", 9)});
    app->startup(&shell);
    const Status st = app->Connect();
    ASSERT_TRUE(st.ok()) << st.error().text() << "\n" << ReadAll(dir.File("hlog/helper.log"));

    setStandInFailures({{{"command", "-setwebproxystate"}, {"hangMs", 60000}}});
    ASSERT_TRUE(app->Disconnect().ok());
    EXPECT_EQ(app->GetState().Status, "disconnected");
    EXPECT_EQ(app->GetState().Error, kProxyRestorePendingText)
        << ReadAll(dir.File("hlog/helper.log"));

    setStandInFailures(nlohmann::json::array());
    EXPECT_TRUE(WaitFor([&] { return !helperCall(HelperCommand::kPing)["proxyBackup"]; }, 15s))
        << ReadAll(dir.File("hlog/helper.log"));
    expectWebProxyOff();
  });
}

TEST_F(RealHelperTest, TunModeLeavesTheSystemProxyAlone) {
  inNamespace([&] {
    RecordingShell shell;  // outlives the App, whose threads may still send
    auto app =
        newAppWith({MakeNode("HK 1", "127.0.0.1", 9)}, [](State& s) { s.Settings.UseTUN = true; });
    app->startup(&shell);
    const Status st = app->Connect();
    ASSERT_TRUE(st.ok()) << st.error().text() << "\n" << ReadAll(dir.File("helper-stderr.log"));
    const std::string calls = ReadAll(standIn());
    EXPECT_EQ(calls.find("\"-setwebproxy\""), std::string::npos) << calls;
    EXPECT_EQ(app->GetState().Status, "connected");
    ASSERT_TRUE(app->Disconnect().ok());
  });
}

// TUN mode in a world with resolvers, a site and two proxy servers: every
// settings change and node switch while connected reconnects, and none may
// let a lookup or a request past the tunnel.
class TunReconnectTest : public RealHelperTest {
 protected:
  void setUpNetwork() override {
    auto made = testkit::TunWorld::Create(worldDir);
    ASSERT_TRUE(made.ok()) << made.error().text();
    tun = std::move(made).value();
    netns = &tun->net.client;
  }
  testkit::TempDir worldDir;  // the proxy servers' files
  std::unique_ptr<testkit::TunWorld> tun;
};

TEST_F(TunReconnectTest, TwentyReconnectsLetNothingPastTheTunnel) {
  inNamespace([&] {
    RecordingShell shell;  // outlives the App, whose threads may still send
    auto app = newApp();
    std::vector<Node> nodes;
    for (const auto& server : tun->servers) nodes.push_back(server.node);
    nodes[0].Name = "A";
    nodes[1].Name = "B";
    std::vector<std::string> ids;
    ASSERT_TRUE(app->store()
                    .Update([&](State& s) {
                      Subscription& sub = CurrentSubscription(s);
                      sub.Nodes = nodes;
                      s.Settings.UseTUN = true;
                      s.Settings.Mode = "rule";
                      s.Settings.AdBlock = false;
                      s.Settings.SelectedNodeID = NodeID(sub, nodes[0]);
                      ids = {NodeID(sub, nodes[0]), NodeID(sub, nodes[1])};
                      return Status::Ok();
                    })
                    .ok());
    app->startup(&shell);
    const Status st = app->Connect();
    ASSERT_TRUE(st.ok()) << st.error().text() << "\n" << ReadAll(dir.File("helper-stderr.log"));
    testkit::UserTraffic user(*netns);
    ASSERT_TRUE(WaitFor([&] { return user.Requests() >= 3; }, 10s)) << "nothing got through";
    std::string mode = "rule";
    size_t node = 0;
    for (int i = 0; i < 20; ++i) {
      SCOPED_TRACE("reconnect " + std::to_string(i));
      Status changed;
      if (i % 2 == 0) {
        mode = mode == "rule" ? "global" : "rule";
        changed = app->SetMode(mode);
      } else {
        node = 1 - node;
        changed = app->SelectNode(ids[node]);
      }
      ASSERT_TRUE(changed.ok()) << changed.error().text();
      ASSERT_EQ(app->GetState().Status, "connected");
      const int before = user.Requests();
      ASSERT_TRUE(WaitFor([&] { return user.Requests() > before; }, 10s));
    }
    EXPECT_EQ(tun->resolvers->Asked(testkit::kProxiedName), 0) << "lookups in clear text";
    EXPECT_EQ(tun->site->From(testkit::TestHost::kClientAddr), 0)
        << "requests from the user's own address";
    ASSERT_TRUE(app->Disconnect().ok());
  });
}

// A core that takes a second before it even starts: a quit lands while the
// helper is still starting it, while the engine waits for its API, or after.
class SlowCoreTest : public RealHelperTest {
 protected:
  // The exec replaces the shell with the core, so the process id stays the same and a signal to it
  // reaches the core. The single quotes keep a path with spaces whole, and "$@" passes the
  // arguments on unchanged. The mode makes the script executable.
  void installCore(const std::string& at, const std::string& core) override {
    WriteAll(at, "#!/bin/sh\nsleep 1\nexec '" + core + "' \"$@\"\n", 0755);
  }
};

TEST_F(SlowCoreTest, QuitDuringConnectLeavesNoCoreAndNoProxy) {
  for (int delayMs : {300, 1300, 4000}) {
    SCOPED_TRACE("quit " + std::to_string(delayMs) + " ms into the connect");
    inNamespace([&] {
      RecordingShell shell;  // outlives the App, whose threads may still send
      auto app = newAppWith({MakeNode("HK 1", "127.0.0.1", 9)});
      app->startup(&shell);
      testkit::BoundedCall connect([&] { (void)app->Connect(); });
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      testkit::BoundedCall quit([&] { app->shutdown(); });
      quit.Join(15s, "the shutdown hook during the connect");
      connect.Join(5s, "the connect overtaken by the quit");

      EXPECT_EQ(helperCall(HelperCommand::kPing),
                nlohmann::json({{"running", false}, {"proxyBackup", false}}))
          << ReadAll(dir.File("hlog/helper.log"));
      expectWebProxyOff(/*mayBeUntouched=*/true);
      EXPECT_EQ(app->GetState().Status, "disconnected");
    });
  }
}

// Two providers with the same nodes, a node list added by hand, the real
// core connected through the second provider: a refresh of all in which the
// first provider fails still brings the second's, leaves the hand-added nodes
// alone and keeps the connection; removing the connected node's subscription
// disconnects (the proxy is switched back) and the selection moves to a node
// that is left.
TEST_F(RealHelperTest, SeveralSubscriptionsRefreshApartAndRemovingTheConnectedOneDisconnects) {
  inNamespace([&] {
    SubscriptionServer first;
    SubscriptionServer second;
    RecordingShell shell;  // outlives the App, whose threads may still send
    auto app = newApp();
    app->startup(&shell);
    first.Serve(200, TrojanLinks(2), {{"Content-Disposition", "attachment; filename=甲.yaml"}});
    second.Serve(200, TrojanLinks(2), {{"Content-Disposition", "attachment; filename=乙.yaml"}});
    auto a = app->AddSubscription(first.Link("a"));
    auto b = app->AddSubscription(second.Link("b"));
    ASSERT_TRUE(a.ok() && b.ok());
    auto own = app->AddNodes(
        "trojan://pw@127.0.0.1:9?sni=example.com#%E8%87%AA%E5%B7%B1\n"
        "trojan://secret1@192.0.2.1:443?sni=example.com#HK%201\n");
    ASSERT_TRUE(own.ok()) << own.error().text();
    EXPECT_EQ(*own, 2);
    const State added = app->store().Snapshot();
    ASSERT_EQ(added.Subscriptions.size(), 3u);
    // The same server and name under each provider: three nodes, three ids.
    const std::string inB = NodeID(added.Subscriptions[1], added.Subscriptions[1].Nodes[0]);
    EXPECT_EQ(inB, *b + "|192.0.2.1|443|HK 1");
    EXPECT_EQ(added.Settings.SelectedNodeID, *a + "|192.0.2.1|443|HK 1");

    ASSERT_TRUE(app->SelectNode(inB).ok());
    const Status connected = app->Connect();
    ASSERT_TRUE(connected.ok()) << connected.error().text();

    first.Serve(500, "");
    second.Serve(200, TrojanLinks(3),
                 {{"Subscription-Userinfo", "upload=1; download=2; total=30"}});
    const Status all = app->RefreshAllSubscriptions();
    ASSERT_FALSE(all.ok());
    EXPECT_EQ(all.error().text(), "「甲」更新失败：订阅服务器返回 HTTP 500");
    const State refreshed = app->store().Snapshot();
    EXPECT_EQ(refreshed.Subscriptions[0], added.Subscriptions[0]) << "the failing one as it was";
    EXPECT_EQ(refreshed.Subscriptions[1].Nodes.size(), 3u) << "the next one still refreshed";
    EXPECT_EQ(refreshed.Subscriptions[1].Quota.Total, 30);
    EXPECT_EQ(refreshed.Subscriptions[2], added.Subscriptions[2]) << "hand-added nodes untouched";
    EXPECT_EQ(app->GetState().Status, "connected");

    ASSERT_TRUE(app->RemoveSubscription(*b).ok());
    EXPECT_EQ(app->GetState().Status, "disconnected");
    EXPECT_EQ(helperCall(HelperCommand::kPing)["running"], false);
    expectWebProxyOff();
    const State after = app->store().Snapshot();
    ASSERT_EQ(after.Subscriptions.size(), 2u);
    EXPECT_EQ(after.Settings.SelectedNodeID, *a + "|192.0.2.1|443|HK 1");
    EXPECT_EQ(shell.Events("settings").back().payload["selectedNodeID"],
              *a + "|192.0.2.1|443|HK 1");
  });
}

}  // namespace
}  // namespace korvale::apptest
