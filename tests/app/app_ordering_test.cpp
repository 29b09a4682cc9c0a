// Connect overlapping with Disconnect or with a settings change: a quit, or a
// change made while the helper is still starting the core.
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/app/app_fixture.h"
#include "tests/app/app_test_peer.h"
#include "tests/support/bounded.h"

namespace korvale::apptest {
namespace {

// What the scripted helper has switched on, under the real helper's rules:
// one operation at a time; "stop" ends the core and restores the proxy;
// "proxy_on" is refused while no core runs.
class PretendSystem {
 public:
  PretendSystem(ScriptedHelper& helper, std::chrono::milliseconds startTakes,
                std::chrono::milliseconds proxyTakes) {
    auto s = state_;
    helper.On(HelperCommand::kStart, [s, startTakes](const HelperRequest&) {
      std::lock_guard op(s->op);
      std::this_thread::sleep_for(startTakes);
      s->core = true;
      HelperResponse r;
      r.OK = true;
      r.PID = 4242;
      r.Secret = ScriptedHelper::kSecret;
      return r;
    });
    helper.On(HelperCommand::kStop, [s](const HelperRequest&) {
      std::lock_guard op(s->op);
      s->core = false;
      s->proxy = false;
      HelperResponse r;
      r.OK = true;
      return r;
    });
    // A connect in TUN mode switches the system proxy off, as a reconnect
    // from the proxy mode to TUN does.
    helper.On(HelperCommand::kProxyOff, [s](const HelperRequest&) {
      std::lock_guard op(s->op);
      s->proxy = false;
      HelperResponse r;
      r.OK = true;
      return r;
    });
    helper.On(HelperCommand::kProxyOn, [s, proxyTakes](const HelperRequest&) {
      std::lock_guard op(s->op);
      std::this_thread::sleep_for(proxyTakes);
      HelperResponse r;
      r.OK = s->core;
      if (!s->core) r.Error = "代理内核未运行，未设置系统代理";
      s->proxy = s->core;
      return r;
    });
  }
  bool coreRunning() const {
    std::lock_guard op(state_->op);
    return state_->core;
  }
  bool proxyOn() const {
    std::lock_guard op(state_->op);
    return state_->proxy;
  }

 private:
  struct State {
    std::mutex op;  // guards both flags; held across a command, as the helper's lock is
    bool core = false;
    bool proxy = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

void seedNodes(App& app) {
  ASSERT_TRUE(app.store()
                  .Update([](State& s) {
                    CurrentSubscription(s).Nodes = {MakeNode("HK 1", "192.0.2.1"),
                                                    MakeNode("JP 2", "192.0.2.2")};
                    s.Settings.SelectedNodeID = "1|192.0.2.2|443|JP 2";
                    return Status::Ok();
                  })
                  .ok());
}

// Runs Connect on a thread of its own.
class ConnectCall {
 public:
  explicit ConnectCall(App& app) : call_([this, &app] { result_ = app.Connect(); }) {}
  // Its result; a Connect still running after `limit` fails the test.
  Status Wait(const std::string& what, std::chrono::milliseconds limit = 10s) {
    call_.Join(limit, what);
    return result_;
  }

 private:
  Status result_;
  testkit::BoundedCall call_;  // last: ends before result_ goes
};

bool sawStatus(const RecordingShell& shell, const std::string& status) {
  for (const auto& s : shell.StateStatuses()) {
    if (s == status) return true;
  }
  return false;
}

// The quit paths (the window's close, Cmd-Q, the page's 退出云梭, log-out)
// all run the shutdown hook alone. Whenever it lands during a connect, the
// connect ends with no core running and no proxy switched on.
TEST(ConnectOrdering, QuitDuringConnectLeavesNothingOn) {
  // Start takes 200 ms, readiness a few, proxy_on 200 ms: the delays land in
  // the helper's start, the engine's readiness wait, the switch-on, and after.
  const int delaysMs[] = {0, 100, 210, 300, 480, 700};
  for (int delay : delaysMs) {
    SCOPED_TRACE("quit " + std::to_string(delay) + " ms after connecting began");
    ScratchDir dir;
    ScriptedHelper helper{dir.File("helper.sock")};
    PretendSystem system(helper, 200ms, 200ms);
    FakeClash clash{ScriptedHelper::kSecret};
    RecordingShell shell;
    auto app = NewApp(TestOptions(dir, helper.path(), clash.port()));
    seedNodes(*app);
    app->startup(&shell);

    ConnectCall connect(*app);
    ASSERT_TRUE(WaitFor([&] { return sawStatus(shell, "connecting"); }))
        << "the connect never showed connecting";
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    testkit::BoundedCall quit([&] { app->shutdown(); });
    quit.Join(10s, "the shutdown hook during the connect");
    (void)connect.Wait("the connect overtaken by the quit");

    EXPECT_FALSE(system.coreRunning()) << "a core was left running";
    EXPECT_FALSE(system.proxyOn()) << "the system proxy was left on";
    EXPECT_FALSE(AppTestPeer(*app).engine().Running());
    EXPECT_EQ(app->GetState().Status, "disconnected");
    EXPECT_EQ(shell.StateStatuses().back(), "disconnected");
    EXPECT_EQ(app->GetState().Error, "");
  }
}

// A change of TUN, node or mode saved while connecting reaches the core: the
// connect under way is restarted with it.
TEST(ConnectOrdering, ChangeWhileConnectingTakesEffect) {
  struct Case {
    const char* name;
    std::function<Status(App&)> change;
    std::function<void(const HelperRequest&)> check;  // of the last "start"
    bool proxyOn;
  } cases[] = {
      {"TUN on",
       [](App& a) {
         SettingsPatch p;
         p.UseTUN = true;
         return a.UpdateSettings(p);
       },
       [](const HelperRequest& r) { EXPECT_TRUE(r.Settings->UseTUN); }, false},
      {"another node", [](App& a) { return a.SelectNode("1|192.0.2.1|443|HK 1"); },
       [](const HelperRequest& r) { EXPECT_EQ(r.Node->Name, "HK 1"); }, true},
      {"global mode", [](App& a) { return a.SetMode("global"); },
       [](const HelperRequest& r) { EXPECT_EQ(r.Settings->Mode, "global"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ScriptedHelper helper{dir.File("helper.sock")};
    PretendSystem system(helper, 300ms, 0ms);
    FakeClash clash{ScriptedHelper::kSecret};
    RecordingShell shell;
    auto app = NewApp(TestOptions(dir, helper.path(), clash.port()));
    seedNodes(*app);
    app->startup(&shell);

    ConnectCall connect(*app);
    ASSERT_TRUE(WaitFor([&] { return helper.Count(HelperCommand::kStart) == 1; }))
        << "the connect never asked for a start";
    ASSERT_EQ(app->GetState().Status, "connecting");
    testkit::BoundedCall change([&] { EXPECT_TRUE(c.change(*app).ok()); });
    change.Join(10s, "the change made while connecting");
    const Status first = connect.Wait("the connect restarted by the change");
    EXPECT_TRUE(first.ok()) << first.error().text();

    std::optional<HelperRequest> last;
    for (const auto& r : helper.Requests()) {
      if (r.Cmd == HelperCommand::kStart) last = r;
    }
    ASSERT_EQ(helper.Count(HelperCommand::kStart), 2) << "the change did not restart the connect";
    c.check(*last);
    EXPECT_EQ(app->GetState().Status, "connected");
    EXPECT_TRUE(system.coreRunning());
    EXPECT_EQ(system.proxyOn(), c.proxyOn);
    app->shutdown();
  }
}

}  // namespace
}  // namespace korvale::apptest
