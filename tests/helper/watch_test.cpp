// Watch connections and the idle stops, with the real core; the delays are
// shortened for these helpers (3 s and 30 s in the daemon).
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "tests/helper/helper_run.h"

namespace korvale::testhelper {
namespace {

namespace fs = std::filesystem;

constexpr int kAfterWatcherMs = 800;
constexpr int kAfterStartMs = 1500;

class Watchers : public ::testing::Test {
 protected:
  void SetUp() override { KT_ASSERT_OK(helper.Start()); }

  // Starts the core and switches the proxy on; the core's pid.
  pid_t startCore() {
    auto r = helper.Start(HelperRun::TestNode(), HelperRun::TestSettings());
    EXPECT_EQ(r.value("ok", false), true) << r.dump();
    EXPECT_EQ(helper.Call({{"cmd", "proxy_on"}}).value("ok", false), true);
    return r.value("pid", 0);
  }
  bool running() { return helper.Call({{"cmd", "ping"}}).value("running", false); }
  bool stoppedAndRestored(pid_t pid) {
    return Eventually(
        [&] { return !ProcessAlive(pid) && !fs::exists(helper.dataDir() + "/proxy-backup.json"); },
        // Generous: stopping the core and restoring every service takes a
        // while on a loaded machine under the sanitizers; a pass returns early.
        std::chrono::milliseconds(15000));
  }

  HelperRun helper{RunOptions{
      .timings = {{"idleAfterWatcherMs", kAfterWatcherMs}, {"idleAfterStartMs", kAfterStartMs}}}};
};

TEST_F(Watchers, LastWatcherLeavingStopsTheCoreUnlessANewOneComes) {
  int a = helper.OpenWatch();
  int b = helper.OpenWatch();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  pid_t pid = startCore();

  ::close(a);
  std::this_thread::sleep_for(std::chrono::milliseconds(kAfterWatcherMs * 2));
  EXPECT_TRUE(ProcessAlive(pid)) << "one watcher is still there";

  // The last one leaves; a new watcher within the delay cancels the stop.
  ::close(b);
  EXPECT_TRUE(helper.WaitForLog("界面已退出，准备停止内核并恢复系统代理"));
  int c = helper.OpenWatch();
  ASSERT_GE(c, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(kAfterWatcherMs * 2));
  EXPECT_TRUE(ProcessAlive(pid)) << "the new watcher did not cancel the stop";

  ::close(c);
  EXPECT_TRUE(stoppedAndRestored(pid));
  EXPECT_NE(helper.HelperLog().find("无界面连接，自动停止内核"), std::string::npos);
  EXPECT_FALSE(running());
}

TEST_F(Watchers, WatcherLeavingWithoutCoreSchedulesNothing) {
  int a = helper.OpenWatch();
  ASSERT_GE(a, 0);
  ::close(a);
  std::this_thread::sleep_for(std::chrono::milliseconds(kAfterWatcherMs * 2));
  EXPECT_EQ(helper.HelperLog().find("界面已退出"), std::string::npos);
}

TEST_F(Watchers, StartWithoutWatcherIsStoppedAfterTheLongDelay) {
  pid_t pid = startCore();
  EXPECT_TRUE(stoppedAndRestored(pid));
  EXPECT_NE(helper.HelperLog().find("无界面连接，自动停止内核"), std::string::npos);

  // A watcher that opens in time keeps the next core.
  auto r = helper.Start(HelperRun::TestNode(), HelperRun::TestSettings());
  ASSERT_EQ(r.value("ok", false), true) << r.dump();
  pid = r.value("pid", 0);
  int w = helper.OpenWatch();
  ASSERT_GE(w, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(kAfterStartMs * 2));
  EXPECT_TRUE(ProcessAlive(pid));
  ::close(w);
}

}  // namespace
}  // namespace korvale::testhelper
