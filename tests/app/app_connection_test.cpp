// Connecting and disconnecting against a scripted helper and a pretend core's
// Clash API, with the real engine in between.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/core_failure_text.h"
#include "internal/core/model/model_json.h"
#include "tests/app/app_fixture.h"
#include "tests/app/app_test_peer.h"

namespace korvale::apptest {
namespace {

class AppConnectionTest : public ScriptedAppTest {
 protected:
  void SetUp() override {
    updateState([](State& s) {
      CurrentSubscription(s).Nodes = {MakeNode("HK 1", "192.0.2.1"), MakeNode("JP 2", "192.0.2.2")};
      s.Settings.SelectedNodeID = "1|192.0.2.2|443|JP 2";
    });
  }
  void setTUN(bool on) {
    updateState([on](State& s) { s.Settings.UseTUN = on; });
  }
  void start() { ASSERT_TRUE(StartUntilTheHelperAnswers(*app, shell)); }
  // The helper's commands without the pings.
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (auto& c : helper.Commands()) {
      if (c != "ping") out.push_back(c);
    }
    return out;
  }
  HelperResponse refuse(const std::string& text) {
    HelperResponse r;
    r.Error = text;
    return r;
  }
};

TEST_F(AppConnectionTest, SuccessfulConnectGoesConnectingThenConnected) {
  start();
  ASSERT_TRUE(app->Connect().ok());
  // Each change once: the page is told "connected" when the system proxy is on.
  EXPECT_EQ(shell.StateStatuses(), (std::vector<std::string>{"connecting", "connected"}));
  // The watch connection opens on the engine's own thread, at its own pace.
  ASSERT_TRUE(WaitFor([&] { return helper.OpenWatchers() == 1; }));
  auto cmds = commands();
  std::erase(cmds, "watch");
  EXPECT_EQ(cmds, (std::vector<std::string>{"start", "proxy_on"}));
  // The selected node (not the first) and the stored settings went to the helper.
  for (const auto& r : helper.Requests()) {
    if (r.Cmd == HelperCommand::kStart) {
      ASSERT_TRUE(r.Node.has_value());
      EXPECT_EQ(r.Node->Name, "JP 2");
    }
  }
  const std::string text = log.Text();
  EXPECT_NE(text.find("连接：node=JP 2 protocol=trojan address=192.0.2.2:443 mode=rule tun=false"),
            std::string::npos);
  EXPECT_NE(text.find("系统代理已设置：127.0.0.1:7890"), std::string::npos);

  // Traffic arrives as its own event and, while connected, in the view.
  clash.uploadTotal = 1000;
  ASSERT_TRUE(WaitFor([&] { return app->GetState().Live.TotalUp == 1000; }));
  // The event follows the view's update, outside the controller's lock.
  EXPECT_TRUE(WaitFor([&] { return !shell.Events("traffic").empty(); }));

  // Nothing the page receives carries the run's Clash API secret.
  for (const auto& e : shell.Events()) {
    EXPECT_EQ(e.payload.dump().find(ScriptedHelper::kSecret), std::string::npos) << e.name;
  }
  EXPECT_EQ(nlohmann::json(ToJson(app->GetState())).dump().find(ScriptedHelper::kSecret),
            std::string::npos);
  EXPECT_EQ(text.find(ScriptedHelper::kSecret), std::string::npos);

  shell.Clear();
  helper.ClearLog();
  ASSERT_TRUE(app->Disconnect().ok());
  EXPECT_EQ(shell.StateStatuses().back(), "disconnected");
  EXPECT_EQ(app->GetState().Live.TotalUp, 0);
  EXPECT_EQ(helper.Count(HelperCommand::kStop), 1);
}

// The view of a new run shows none of the last run's traffic, also before
// its first sample has come.
TEST_F(AppConnectionTest, ReconnectShowsNoTrafficOfTheLastRun) {
  app->startup(&shell);
  ASSERT_TRUE(app->Connect().ok());
  clash.uploadTotal = 1000;
  clash.downloadTotal = 5000;
  ASSERT_TRUE(WaitFor([&] { return app->GetState().Live.TotalDown == 5000; }))
      << "no traffic sample reached the view";
  ASSERT_TRUE(app->Disconnect().ok());

  clash.SetConnections([](int) { return ClashAnswer{503, ""}; });  // no sample yet
  ASSERT_TRUE(app->Connect().ok());
  const View v = app->GetState();
  ASSERT_EQ(v.Status, "connected");
  EXPECT_EQ(v.Live, LiveTraffic{});
}

// At start-up, a backup the helper still holds while no core runs is a proxy
// left switched on by a quit or crash at the wrong moment: it is put back.
TEST_F(AppConnectionTest, StartupRepairsAProxyLeftOnWithoutACore) {
  struct Case {
    bool backup;
    bool running;
    int proxyOffs;
  } cases[] = {{true, false, 1}, {true, true, 0}, {false, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "backup=" << c.backup << " running=" << c.running);
    ScratchDir d("r");
    ScriptedHelper h(d.File("h.sock"));
    h.On(HelperCommand::kPing, [c](const HelperRequest&) {
      HelperResponse r;
      r.OK = true;
      r.Protocol = kHelperProtocol;
      r.ProxyBackup = c.backup;
      r.Running = c.running;
      return r;
    });
    SubscriptionServer subs;  // the start-up refresh comes after the repair
    subs.Serve(200, TrojanLinks(1));
    RecordingShell sh;
    auto a = NewApp(TestOptions(d, h.path(), clash.port()));
    ASSERT_TRUE(a->store()
                    .Update([&](State& s) {
                      CurrentSubscription(s).URL = subs.Link("t");
                      return Status::Ok();
                    })
                    .ok());
    a->startup(&sh);
    ASSERT_TRUE(WaitFor([&] { return subs.hits > 0; })) << "the start-up refresh never came";
    EXPECT_EQ(h.Count(HelperCommand::kProxyOff), c.proxyOffs);
    EXPECT_EQ(h.Count(HelperCommand::kProxyOn) + h.Count(HelperCommand::kStop) +
                  h.Count(HelperCommand::kStart),
              0);
  }
}

TEST_F(AppConnectionTest, StoredSelectionThatMatchesNoNodeConnectsTheFirst) {
  updateState([](State& s) { s.Settings.SelectedNodeID = "gone|1|x"; });
  ASSERT_TRUE(app->Connect().ok());
  for (const auto& r : helper.Requests()) {
    if (r.Cmd == HelperCommand::kStart) {
      EXPECT_EQ(r.Node->Name, "HK 1");
    }
  }
}

TEST_F(AppConnectionTest, RefusedStartEndsInErrorWithTheEnginesText) {
  helper.On(HelperCommand::kStart, [&](const HelperRequest&) { return refuse("找不到代理内核"); });
  start();
  const Status st = app->Connect();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "网络组件启动失败：找不到代理内核");
  EXPECT_EQ(shell.StateStatuses(), (std::vector<std::string>{"connecting", "error"}));
  EXPECT_EQ(app->GetState().Error, "网络组件启动失败：找不到代理内核");
  EXPECT_EQ(helper.Count(HelperCommand::kProxyOn), 0);
  const std::string text = log.Text();
  EXPECT_NE(text.find("内核启动失败：网络组件启动失败：找不到代理内核"), std::string::npos);
  EXPECT_EQ(text.find("操作失败："), std::string::npos);
}

// The core's own output (colour codes, English) stays in the log; the view
// says what the user can change: the custom rules when a route rule was
// refused and some are in use, otherwise the node or the settings.
TEST_F(AppConnectionTest, CoreOutputInARefusalBecomesAPointerAtWhatToChange) {
  const std::string output =
      "内核进程已退出\n\x1b[31mFATAL\x1b[0m[0000] create service: initialize router: parse "
      "rule[5]: domain_suffix: empty item is not allowed";
  helper.On(HelperCommand::kStart, [&](const HelperRequest&) { return refuse(output); });
  app->startup(&shell);
  const std::pair<std::string, std::string> cases[] = {
      {"suffix:",
       "网络组件启动失败：代理内核不接受当前的自定义规则，请到「设置」的自定义规则里修改后重试"},
      {"",
       "网络组件启动失败：代理内核没有接受这次的配置，请换一个节点，或检查「设置」里的选项后重试"},
  };
  for (const auto& [rules, want] : cases) {
    updateState([&](State& s) {
      s.Settings.Mode = "rule";
      s.Settings.CustomProxyRules = rules;
    });
    const Status st = app->Connect();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), want);
    EXPECT_EQ(app->GetState().Error, want);
  }
  const std::string text = log.Text();
  EXPECT_NE(text.find("内核进程已退出 FATAL[0000] create service"), std::string::npos) << text;
}

TEST(CoreFailureText, ControlCharactersNeverSurvive) {
  EXPECT_EQ(WithoutControlCharacters("a\x1b[1;31mb\x1b[0m\tc\x7f\x01"
                                     "d"),
            "ab cd");
  EXPECT_EQ(CoreStartFailureText("网络组件启动失败：找不到\x1b[0m代理内核", Settings{}),
            "网络组件启动失败：找不到代理内核");
}

TEST_F(AppConnectionTest, RefusedSystemProxyStopsTheCoreAndEndsInError) {
  helper.On(HelperCommand::kProxyOn,
            [&](const HelperRequest&) { return refuse("Wi-Fi：权限不足"); });
  start();
  const Status st = app->Connect();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "设置系统代理失败：Wi-Fi：权限不足");
  EXPECT_EQ(shell.StateStatuses(),
            (std::vector<std::string>{"connecting", "disconnected", "error"}));
  // The watch opens on the engine's own thread, so it may come after the stop.
  auto cmds = commands();
  std::erase(cmds, "watch");
  EXPECT_EQ(cmds.back(), "stop");
  EXPECT_FALSE(AppTestPeer(*app).engine().Running());
  EXPECT_EQ(app->GetState().Error, "设置系统代理失败：Wi-Fi：权限不足");
}

TEST_F(AppConnectionTest, TunModeNeverSetsTheSystemProxy) {
  setTUN(true);
  helper.On(HelperCommand::kProxyOff, [&](const HelperRequest&) { return refuse("恢复失败"); });
  app->startup(&shell);
  ASSERT_TRUE(app->Connect().ok());
  EXPECT_EQ(helper.Count(HelperCommand::kProxyOn), 0);
  EXPECT_EQ(helper.Count(HelperCommand::kProxyOff), 1);
  EXPECT_EQ(app->GetState().Status, "connected");
  const std::string text = log.Text();
  EXPECT_NE(text.find("清理系统代理失败：恢复失败"), std::string::npos);
  EXPECT_NE(text.find("TUN 模式已接管全部流量"), std::string::npos);
}

// What a terminal needs to use the running core, and only while there is one
// to use: nothing reaches the clipboard otherwise, and each refusal says why.
TEST_F(AppConnectionTest, ProxyCommandIsCopiedOnlyWhileConnectedThroughTheMixedPort) {
  app->startup(&shell);
  Status st = app->CopyProxyCommand();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "未连接，连接后才能复制终端代理命令");

  ASSERT_TRUE(app->Connect().ok());
  ASSERT_TRUE(app->CopyProxyCommand().ok());
  EXPECT_EQ(shell.Copied(),
            (std::vector<std::string>{
                "export http_proxy=http://127.0.0.1:7890 "
                "https_proxy=http://127.0.0.1:7890 all_proxy=socks5://127.0.0.1:7890"}));

  shell.FailClipboard("窗口已关闭");
  st = app->CopyProxyCommand();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "无法复制终端代理命令：窗口已关闭");
  EXPECT_EQ(app->GetState().Error, st.error().text());
  EXPECT_EQ(shell.Copied().size(), 1u);
}

TEST_F(AppConnectionTest, ProxyCommandIsNotOfferedInTunMode) {
  setTUN(true);
  app->startup(&shell);
  ASSERT_TRUE(app->Connect().ok());
  const Status st = app->CopyProxyCommand();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "TUN 模式已接管全部流量，终端无需设置代理");
  EXPECT_TRUE(shell.Copied().empty());
}

TEST_F(AppConnectionTest, DisconnectWithNothingRunningStillSendsOneStop) {
  app->startup(&shell);
  // Removes what the start-up sent, so the list below is that of Disconnect alone.
  helper.ClearLog();
  ASSERT_TRUE(app->Disconnect().ok());
  // The helper is asked to stop even when the App knows of no run, so a core the App has lost
  // track of is ended too.
  EXPECT_EQ(commands(), (std::vector<std::string>{"stop"}));
  EXPECT_EQ(app->GetState().Status, "disconnected");
  EXPECT_NE(log.Text().find("断开连接"), std::string::npos);
}

// The run's watch ends while a helper answers (one started again at once):
// the page hears that the helper ended, then App connects once by itself.
TEST_F(AppConnectionTest, LostWatchWhileAHelperAnswersConnectsAgainOnce) {
  app->startup(&shell);
  ASSERT_TRUE(app->Connect().ok());
  ASSERT_TRUE(WaitFor([&] { return helper.OpenWatchers() == 1; }));
  helper.ClearLog();
  helper.DropWatchers();
  ASSERT_TRUE(WaitFor([&] { return app->GetState().Notice == kHelperBackNotice; }));
  bool told = false;
  for (const auto& e : shell.Events("status")) {
    told = told || (e.payload["status"] == "disconnected" && e.payload["error"] == kHelperLostText);
  }
  EXPECT_TRUE(told);
  EXPECT_EQ(app->GetState().Status, "connected");
  EXPECT_EQ(app->GetState().Error, "");
  std::this_thread::sleep_for(300ms);  // several watch periods: no second connect
  const auto sent = commands();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "start"), 1) << sent.size();
}

TEST_F(AppConnectionTest, NoNodeFailsBeforeAnythingElse) {
  updateState([](State& s) { CurrentSubscription(s).Nodes.clear(); });
  app->startup(&shell);
  helper.ClearLog();
  const Status st = app->Connect();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "请先选择一个节点");
  EXPECT_TRUE(commands().empty());
}

// The helper check before connecting and its install prompt.
class AppHelperCheckTest : public AppConnectionTest {};

TEST_F(AppHelperCheckTest, WithoutAWindowAMissingHelperFailsWithThePingError) {
  auto o = TestOptions(dir, dir.File("absent.sock"), clash.port());
  auto lone = NewApp(o);
  ASSERT_TRUE(lone->store()
                  .Update([](State& s) {
                    CurrentSubscription(s).Nodes = {MakeNode("HK 1")};
                    return Status::Ok();
                  })
                  .ok());
  const Status st = lone->Connect();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "网络组件未安装");
  EXPECT_EQ(lone->GetState().Status, "disconnected");
}

TEST_F(AppHelperCheckTest, PromptMessageAndAnswers) {
  struct Case {
    bool wrongProtocol;
    Result<std::string> answer;
    std::string message;  // of the dialog
    std::string error;    // of Connect
  } cases[] = {
      {false, std::string("取消"),
       "云梭需要安装一次网络组件，用于启动代理内核和设置系统代理。安装过程会请求管理员授权。",
       "已取消安装网络组件"},
      {true, std::string("取消"), "网络组件版本不匹配，需要更新。安装过程会请求管理员授权。",
       "已取消安装网络组件"},
      {false, Error("no window"), "", "无法显示安装提示：no window"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.error + (c.wrongProtocol ? " wrong protocol" : ""));
    ScratchDir d("c");
    std::unique_ptr<ScriptedHelper> h;
    std::string sock = d.File("absent.sock");
    if (c.wrongProtocol) {
      h = std::make_unique<ScriptedHelper>(d.File("h.sock"));
      h->On(HelperCommand::kPing, [](const HelperRequest&) {
        HelperResponse r;
        r.OK = true;
        r.Protocol = 2;
        return r;
      });
      sock = h->path();
    }
    RecordingShell sh;  // outlives the App, whose threads may still send
    auto a = NewApp(TestOptions(d, sock, clash.port()));
    ASSERT_TRUE(a->store()
                    .Update([](State& s) {
                      CurrentSubscription(s).Nodes = {MakeNode("HK 1")};
                      return Status::Ok();
                    })
                    .ok());
    sh.Answer(c.answer);
    a->startup(&sh);
    const Status st = a->Connect();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_EQ(a->GetState().Error, c.error);
    EXPECT_EQ(a->GetState().Status, "disconnected");
    // The settings row reads from these: a helper of another version is no
    // working helper, and not a missing one either.
    EXPECT_FALSE(a->GetState().Elevated);
    EXPECT_EQ(a->GetState().HelperMismatch, c.wrongProtocol);
    auto dialogs = sh.Dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, "安装网络组件");
    if (!c.message.empty()) {
      EXPECT_EQ(dialogs[0].message, c.message);
    }
    EXPECT_EQ(dialogs[0].buttons, (std::vector<std::string>{"安装", "取消"}));
    EXPECT_EQ(dialogs[0].defaultButton, "安装");
    EXPECT_EQ(dialogs[0].cancelButton, "取消");
  }
}

// An installed helper ("allowed-uid" beside its socket) that does not answer
// has stopped and is starting again: it is never offered for installing.
class SilentHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(d.File("allowed-uid")) << "501\n";
    AppOptions o = TestOptions(d, socket, clash.port());
    o.helperReadyWait = 30s;  // a connect that waits it out would show in the time taken
    app = NewApp(o);
    ASSERT_TRUE(app->store()
                    .Update([](State& s) {
                      CurrentSubscription(s).Nodes = {MakeNode("HK 1")};
                      return Status::Ok();
                    })
                    .ok());
  }
  void TearDown() override {
    if (app) (void)app->Disconnect();
  }
  bool statusEvent(const std::function<bool(const nlohmann::json&)>& match) const {
    for (const auto& e : shell.Events("status")) {
      if (match(e.payload)) return true;
    }
    return false;
  }
  std::vector<std::string> starts() const {
    std::vector<std::string> out;
    if (!helper) return out;
    for (auto& c : helper->Commands()) {
      if (c == "start") out.push_back(c);
    }
    return out;
  }

  ScratchDir d{"c"};
  const std::string socket = d.File("h.sock");
  FakeClash clash{ScriptedHelper::kSecret};
  std::unique_ptr<ScriptedHelper> helper;  // outlives the App
  RecordingShell shell;
  std::unique_ptr<App> app;
};

// A helper that stopped while App believed it answers: the connect waits for
// it, tells the page what it waits on, and goes on once it is back.
TEST_F(SilentHelperTest, ConnectWaitsForAStoppedHelperAndSaysSo) {
  helper = std::make_unique<ScriptedHelper>(socket);
  ASSERT_TRUE(StartUntilTheHelperAnswers(*app, shell));
  helper.reset();
  std::thread later([&] {
    const bool waiting = WaitFor([&] {
      return statusEvent([](const auto& p) { return p["progress"] == kHelperWaitProgress; });
    });
    helper = std::make_unique<ScriptedHelper>(socket);
    EXPECT_TRUE(waiting) << "no progress while waiting";
  });
  const Status st = app->Connect();
  later.join();
  ASSERT_TRUE(st.ok()) << st.error().text();
  const View v = app->GetState();
  EXPECT_EQ(v.Status, "connected");
  EXPECT_EQ(v.Progress, "");
  EXPECT_TRUE(shell.Dialogs().empty());
}

// Once App's own pings found it silent, a connect says so at once (never the
// wait); when it answers again, that error goes, and nothing connects by
// itself: the user was not connected.
TEST_F(SilentHelperTest, KnownSilentHelperFailsAConnectAtOnce) {
  app->startup(&shell);
  ASSERT_TRUE(WaitFor([&] { return app->GetState().HelperStopped; }));
  const auto began = std::chrono::steady_clock::now();
  const Status st = app->Connect();
  ASSERT_FALSE(st.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << "waited for the helper";
  EXPECT_EQ(st.error().text(), kHelperSilentConnectText);
  EXPECT_EQ(app->GetState().Error, kHelperSilentConnectText);
  EXPECT_TRUE(shell.Dialogs().empty());

  helper = std::make_unique<ScriptedHelper>(socket);
  ASSERT_TRUE(WaitFor([&] {
    const View v = app->GetState();
    return v.Elevated && !v.HelperStopped && v.Error.empty();
  }));
  EXPECT_EQ(app->GetState().Status, "disconnected");
  EXPECT_TRUE(starts().empty());
}

// The helper ends under a connection: the page hears what is true (the
// system proxy may still be on) until a helper answers; then App connects
// once by itself and says so. A start that fails then is not tried again.
TEST_F(SilentHelperTest, LostHelperIsToldThenConnectedOnceWhenItAnswers) {
  helper = std::make_unique<ScriptedHelper>(socket);
  ASSERT_TRUE(StartUntilTheHelperAnswers(*app, shell));
  for (const bool startWorks : {true, false}) {
    SCOPED_TRACE(startWorks);
    ASSERT_TRUE(app->Connect().ok());
    helper.reset();  // its watch connection ends with it
    ASSERT_TRUE(WaitFor([&] { return app->GetState().Status == "disconnected"; }));
    View v = app->GetState();
    EXPECT_EQ(v.Error, kHelperLostText);
    EXPECT_TRUE(v.HelperStopped);

    shell.Clear();
    helper = std::make_unique<ScriptedHelper>(socket);
    if (!startWorks) {
      helper->On(HelperCommand::kStart, [](const HelperRequest&) {
        HelperResponse r;
        r.Error = "内核进程已退出";
        return r;
      });
    }
    ASSERT_TRUE(
        WaitFor([&] { return !starts().empty() && app->GetState().Status != "connecting"; }));
    v = app->GetState();
    if (startWorks) {
      ASSERT_TRUE(WaitFor([&] { return app->GetState().Notice == kHelperBackNotice; }));
      EXPECT_EQ(app->GetState().Status, "connected");
      // The page hears it by an event, which may follow the state by a moment.
      EXPECT_TRUE(WaitFor([&] {
        return statusEvent([](const auto& p) { return p["notice"] == kHelperBackNotice; });
      }));
      EXPECT_EQ(app->GetState().Error, "");
      (void)app->Disconnect();
      EXPECT_EQ(app->GetState().Notice, "");
    } else {
      EXPECT_EQ(v.Status, "error");
      EXPECT_EQ(v.Notice, "");
    }
    std::this_thread::sleep_for(300ms);  // several watch periods: no second try
    EXPECT_EQ(starts().size(), 1u);
  }
}

// While no helper answers, the way out asks a helper to put the proxy back,
// installing one first; the automatic connect is dropped then.
TEST_F(SilentHelperTest, RestoreProxyInstallsWhenNoneAnswersAndDropsTheReconnect) {
  helper = std::make_unique<ScriptedHelper>(socket);
  ASSERT_TRUE(StartUntilTheHelperAnswers(*app, shell));
  ASSERT_TRUE(app->Connect().ok());
  helper.reset();
  ASSERT_TRUE(WaitFor([&] { return app->GetState().Error == kHelperLostText; }));
  // The install script (through the osascript stand-in) "starts" the helper.
  WriteAll(app->resourceDir() + "/install-helper.sh",
           "#!/bin/sh\n: > '" + d.File("installed") + "'\n", 0755);
  std::thread starter([&] {
    const bool ran = WaitFor([&] { return std::filesystem::exists(d.File("installed")); });
    helper = std::make_unique<ScriptedHelper>(socket);
    EXPECT_TRUE(ran);
  });
  const Status st = app->RestoreProxy();
  starter.join();
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(app->GetState().Error, "");
  const auto commands = helper->Commands();
  EXPECT_NE(std::find(commands.begin(), commands.end(), "proxy_off"), commands.end());
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(starts().empty()) << "connected after a restore";
  EXPECT_EQ(app->GetState().Status, "disconnected");
}

}  // namespace
}  // namespace korvale::apptest
