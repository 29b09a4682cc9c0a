// The view, the status machine and the events of the controller.
#include <gtest/gtest.h>

#include "internal/core/model/model_json.h"
#include "tests/app/app_fixture.h"

namespace korvale::apptest {
namespace {

class AppViewTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  LogCapture log{dir};
  ScriptedHelper helper{dir.File("helper.sock")};
  RecordingShell shell;
  std::unique_ptr<App> app = NewApp(TestOptions(dir, helper.path()));
  AppTestPeer peer{*app};
};

TEST_F(AppViewTest, BeforeStartupNothingReachesTheShellButTheViewIsBuilt) {
  peer.onTraffic(LiveTraffic{5, 0, 0, 0});
  app->Quit();
  (void)peer.fail("x");
  EXPECT_TRUE(shell.Events().empty());
  EXPECT_EQ(shell.quits, 0);

  const nlohmann::json v = ToJson(app->GetState());
  EXPECT_EQ(v["status"], "disconnected");
  EXPECT_EQ(v["state"]["subscriptions"], nlohmann::json::array());
  EXPECT_EQ(v["latencies"], nlohmann::json::object());
  EXPECT_EQ(v["clashPort"], 19090);
  EXPECT_EQ(v["version"], "1.0.0");
  // A view asks the helper nothing: until App's own ping, it is not known to answer.
  EXPECT_EQ(v["elevated"], false);
  EXPECT_TRUE(helper.Commands().empty());
}

TEST_F(AppViewTest, StartupTellsThatTheHelperAnswers) {
  app->startup(&shell);
  // The page asks for its first view; what start-up learns of the helper
  // (its ping, on the background task) follows as the one event.
  ASSERT_TRUE(WaitFor([&] { return !shell.Events("status").empty(); }));
  EXPECT_EQ(shell.Events().size(), 1u);
  EXPECT_EQ(shell.Events("status")[0].payload["elevated"], true);
  EXPECT_TRUE(app->GetState().Elevated);
  EXPECT_NE(log.Text().find("应用启动"), std::string::npos);
  app->Quit();
  EXPECT_EQ(shell.quits, 1);
}

// The engine's reports against the current status.
TEST_F(AppViewTest, EngineReportsFollowTheStatusMachine) {
  ASSERT_TRUE(StartUntilTheHelperAnswers(*app, shell));
  struct Case {
    std::string from;
    bool running;
    std::string message;
    std::string status, error;
  } cases[] = {
      {"error", false, "代理内核已退出", "error", "earlier"},
      {"disconnected", false, "代理内核已退出", "disconnected", "earlier"},
      {"connected", false, "", "disconnected", ""},
      {"connected", false, "代理内核已退出", "error", "连接已断开：代理内核已退出"},
      // the helper went away: said once, and not as a failed connection
      {"connecting", false, "网络组件连接已断开", "disconnected", kHelperLostText},
      {"connected", false, "网络组件未安装", "disconnected", kHelperLostText},
      // a run that comes up is Connect's to announce, after the system proxy
      {"connecting", true, "", "connecting", "earlier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " " + c.message);
    peer.setStatus(c.from, "earlier");
    shell.Clear();
    peer.onEngineStatus(c.running, c.message);
    const View v = app->GetState();
    EXPECT_EQ(v.Status, c.status);
    EXPECT_EQ(v.Error, c.error);
    // A report that changes nothing sends nothing.
    EXPECT_EQ(shell.Events("status").size(), c.status == c.from && c.error == "earlier" ? 0u : 1u);
  }
  EXPECT_NE(log.Text().find("内核状态：running=false message=代理内核已退出"), std::string::npos);
}

TEST_F(AppViewTest, LiveTrafficShowsOnlyWhileConnected) {
  app->startup(&shell);
  ASSERT_TRUE(app->store()
                  .Update([](State& s) {
                    CurrentSubscription(s).Quota = Quota{100, 200, 1000, std::nullopt};
                    return Status::Ok();
                  })
                  .ok());
  peer.onTraffic(LiveTraffic{11, 22, 33, 44});

  // The sample alone: the quota is the subscription's, sent with the view.
  auto traffic = shell.Events("traffic");
  ASSERT_EQ(traffic.size(), 1u);
  EXPECT_EQ(traffic[0].payload,
            (nlohmann::json{{"upRate", 11}, {"downRate", 22}, {"totalUp", 33}, {"totalDown", 44}}));

  const auto figures = [&] {
    const nlohmann::json v = ToJson(app->GetState());
    const nlohmann::json& t = v["traffic"];
    const nlohmann::json& q = v["state"]["subscriptions"][0]["quota"];
    return std::vector<int64_t>{t["upRate"], t["downRate"], t["totalUp"], t["totalDown"],
                                q["upload"], q["download"], q["total"]};
  };
  EXPECT_EQ(figures(), (std::vector<int64_t>{0, 0, 0, 0, 100, 200, 1000}));  // disconnected
  peer.setStatus("connected", "");
  EXPECT_EQ(figures(), (std::vector<int64_t>{11, 22, 33, 44, 100, 200, 1000}));
}

TEST_F(AppViewTest, FailRecordsTheTextKeepsTheStatusAndRejects) {
  ASSERT_TRUE(StartUntilTheHelperAnswers(*app, shell));
  peer.setStatus("connected", "");
  shell.Clear();
  const Error e = peer.fail("请先填写订阅地址");
  EXPECT_EQ(e.text(), "请先填写订阅地址");
  auto states = shell.Events("status");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].payload["status"], "connected");
  EXPECT_EQ(states[0].payload["error"], "请先填写订阅地址");
  EXPECT_NE(log.Text().find("操作失败：请先填写订阅地址"), std::string::npos);
}

TEST_F(AppViewTest, PageLogIsCutAtTwoThousandBytes) {
  // 3000 bytes in all, with the Z as the last one. The newline expected right after 2000 letters
  // shows that the cut is exact and that nothing is appended.
  std::string message(2999, 'a');
  message += 'Z';
  app->Log(message);
  const std::string text = log.Text();
  EXPECT_NE(text.find("界面：" + std::string(2000, 'a') + "\n"), std::string::npos);
  EXPECT_EQ(text.find('Z'), std::string::npos);
}

}  // namespace
}  // namespace korvale::apptest
