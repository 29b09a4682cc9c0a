// The control socket's framing and dispatch, against the helper process.
#include <gtest/gtest.h>

#include "tests/helper/helper_run.h"

namespace korvale::testhelper {
namespace {

class Framing : public ::testing::Test {
 protected:
  void SetUp() override { KT_ASSERT_OK(helper.Start()); }
  HelperRun helper{RunOptions{.core = Core::kNone, .timings = {{"readDeadlineMs", 1500}}}};
};

TEST_F(Framing, PingAnswersWithItsMembersInOrder) {
  EXPECT_EQ(helper.Exchange("{\"cmd\":\"ping\"}\n"),
            "{\"ok\":true,\"protocol\":1,\"version\":\"1.0.0\"}\n");
}

TEST_F(Framing, ClosedWithoutLineFeedGetsNoAnswer) {
  EXPECT_EQ(helper.Exchange("{\"cmd\":\"ping\"}", 5s, /*closeWrite=*/true), "");
}

// A line of exactly the 2 MiB limit, line feed included, is answered; one
// byte more is not. Both are far beyond the 64 KiB read buffer.
TEST_F(Framing, LineUpToTwoMiBIsReadWhole) {
  const size_t limit = 2 * 1024 * 1024;
  const std::string head = "{\"cmd\":\"ping\",\"pad\":\"";
  const std::string tail = "\"}\n";
  std::string exact = head + std::string(limit - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(exact.size(), limit);
  EXPECT_EQ(helper.Exchange(exact, 10s), "{\"ok\":true,\"protocol\":1,\"version\":\"1.0.0\"}\n");

  std::string over = head + std::string(limit - head.size() - tail.size() + 1, 'x') + tail;
  EXPECT_EQ(helper.Exchange(over, 10s), "");
}

TEST_F(Framing, SecondLineOnTheConnectionIsIgnored) {
  // The second request would change the system; only the ping is answered.
  EXPECT_EQ(helper.Exchange("{\"cmd\":\"ping\"}\n{\"cmd\":\"proxy_on\"}\n"),
            "{\"ok\":true,\"protocol\":1,\"version\":\"1.0.0\"}\n");
  EXPECT_EQ(helper.Call({{"cmd", "ping"}}).value("proxyBackup", false), false);
}

TEST_F(Framing, BadRequestsGetTheirTexts) {
  struct Case {
    std::string line;
    std::string error;
  };
  const Case cases[] = {
      {"not json\n", "请求格式错误"},
      {"{\"cmd\":5}\n", "请求格式错误"},
      {"{\"cmd\":\"start\",\"node\":\"x\",\"settings\":{}}\n", "请求格式错误"},
      {"{\"cmd\":\"start\",\"node\":{\"port\":\"443\"},\"settings\":{}}\n", "请求格式错误"},
      {"[\"ping\"]\n", "请求格式错误"},
      {"{\"cmd\":\"Ping\"}\n", "未知命令"},
      {"{\"cmd\":\"stop \"}\n", "未知命令"},
      {"{}\n", "未知命令"},
      {"{\"cmd\":\"start\",\"node\":{\"name\":\"a\"}}\n", "缺少节点或设置"},
      {"{\"cmd\":\"start\",\"settings\":{}}\n", "缺少节点或设置"},
  };
  for (const auto& c : cases) {
    nlohmann::ordered_json expected = {{"ok", false}, {"error", c.error}};
    EXPECT_EQ(helper.Exchange(c.line), expected.dump() + "\n") << c.line;
  }
  EXPECT_EQ(helper.Call({{"cmd", "ping"}}).value("running", false), false);
}

TEST_F(Framing, SilentPeerIsDroppedAtTheReadDeadline) {
  // The deadline is shortened for this helper; a peer that sends half a line
  // and waits is cut off without an answer.
  auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(helper.Exchange("{\"cmd\":", 8s), "");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s) << "the helper never closed";
}

}  // namespace
}  // namespace korvale::testhelper
