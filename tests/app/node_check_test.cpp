// The check after connecting: one delay request through the running core for
// the connected outbound; a node that does not answer leaves the status
// connected but shows a hint, which the next good check or a disconnect clears.
#include <gtest/gtest.h>

#include "tests/app/app_fixture.h"

namespace korvale::apptest {
namespace {

class NodeCheckTest : public ScriptedAppTest {
 protected:
  void SetUp() override {
    updateState([](State& s) {
      CurrentSubscription(s).Nodes = {MakeNode("HK 1", "192.0.2.1")};
      s.Settings.LatencyTestURL = "https://check.test/generate_204";
    });
    app->startup(&shell);
  }
  std::string hint() { return app->GetState().ConnectionHint; }
};

TEST_F(NodeCheckTest, ANodeThatAnswersLeavesNoHint) {
  ASSERT_TRUE(app->Connect().ok());
  ASSERT_TRUE(WaitFor([&] { return log.Text().find("节点检查：delay=12ms") != std::string::npos; }))
      << log.Text();
  EXPECT_EQ(clash.LastDelayTarget(), "proxy https://check.test/generate_204");
  EXPECT_EQ(hint(), "");
  EXPECT_EQ(app->GetState().Status, "connected");
}

TEST_F(NodeCheckTest, ASilentNodeShowsAHintUntilDisconnectOrAGoodCheck) {
  clash.delayStatus = 503;
  ASSERT_TRUE(app->Connect().ok());
  const std::string want = "已连接，但节点没有响应：无法经由节点访问测速地址";
  ASSERT_TRUE(WaitFor([&] { return hint() == want; })) << hint();
  EXPECT_EQ(app->GetState().Status, "connected");
  EXPECT_EQ(app->GetState().Error, "") << "the hint is no error";
  EXPECT_NE(log.Text().find(want), std::string::npos);
  // The hint is set before the page is told, from the check's own thread.
  auto pageHint = [&] {
    auto events = shell.Events("status");
    return events.empty() ? std::string() : events.back().payload.value("connectionHint", "");
  };
  EXPECT_TRUE(WaitFor([&] { return pageHint() == want; })) << "the page is told: " << pageHint();

  ASSERT_TRUE(app->Disconnect().ok());
  EXPECT_EQ(hint(), "");

  // Connected again to a node that now answers: no hint, and none comes late.
  ASSERT_TRUE(app->Connect().ok());
  ASSERT_TRUE(WaitFor([&] { return hint() == want; })) << "still silent";
  clash.delayStatus = 200;
  const int before = clash.delayCalls;
  ASSERT_TRUE(AppTestPeer(*app).reconnect().ok());
  ASSERT_TRUE(WaitFor([&] { return clash.delayCalls > before; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(hint(), "");
}

}  // namespace
}  // namespace korvale::apptest
