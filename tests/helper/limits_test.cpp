// Nothing outside can wedge the helper: a networksetup that hangs is killed at
// the tool's time limit (also during the start-up clean-up, while the socket
// already answers), the number of open connections is bounded, and a
// connection for which no thread can be made is closed instead of ending the
// daemon.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "tests/helper/helper_run.h"

namespace korvale::testhelper {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

void hang(HelperRun& helper, const std::string& command, const std::string& service) {
  json s = helper.ReadStandIn();
  s["failures"].push_back({{"command", command}, {"service", service}, {"hangMs", 60000}});
  helper.WriteStandIn(s);
}

bool answersPing(const HelperRun& helper) {
  json r = helper.Call({{"cmd", "ping"}}, 2s);
  return r.is_object() && r.value("ok", false);
}

bool standInsRunning(const HelperRun& helper, const std::string& command) {
  return !StandInsOf(helper, command).empty();
}

TEST(ToolLimits, HangingNetworksetupIsKilledAndNamed) {
  HelperRun helper{RunOptions{.core = Core::kFake, .timings = {{"toolLimitMs", 300}}}};
  KT_ASSERT_OK(helper.Start());
  ASSERT_EQ(helper.Start(HelperRun::TestNode(), HelperRun::TestSettings()).value("ok", false),
            true);
  hang(helper, "-setwebproxy", "*");

  const auto t0 = Clock::now();
  // The tool hangs for a minute; a loaded machine still answers well inside.
  json r = helper.Call({{"cmd", "proxy_on"}}, 30s);
  EXPECT_LT(Clock::now() - t0, 20s);
  EXPECT_EQ(r.value("error", ""),
            "设置系统代理失败：Wi-Fi：networksetup -setwebproxy Wi-Fi 127.0.0.1 7890 超过 0.3 "
            "秒未结束，已终止；Ethernet：networksetup -setwebproxy Ethernet 127.0.0.1 7890 超过 "
            "0.3 秒未结束，已终止")
      << r.dump();
  EXPECT_FALSE(standInsRunning(helper, "-setwebproxy")) << "a killed tool is still running";
  // The operation lock is free again: "stop" is served at once.
  const auto t1 = Clock::now();
  EXPECT_EQ(helper.Call({{"cmd", "stop"}}, 30s).value("ok", false), true);
  EXPECT_LT(Clock::now() - t1, 20s);
}

TEST(ToolLimits, CleanUpAtStartDoesNotKeepTheSocketAway) {
  HelperRun helper{RunOptions{
      .core = Core::kNone, .timings = {{"restoreToolLimitMs", 5000}, {"restoreBudgetMs", 8000}}}};
  std::ofstream(helper.dataDir() + "/proxy-backup.json")
      << R"([{"service":"Wi-Fi","web":{"enabled":true,"server":"proxy.corp","port":8080},
             "secure":{"enabled":false,"server":"","port":0},
             "socks":{"enabled":false,"server":"","port":0},"bypass":null,"bypassKnown":false}])";
  ::chmod((helper.dataDir() + "/proxy-backup.json").c_str(), 0600);
  hang(helper, "-setwebproxy", "Wi-Fi");

  const auto t0 = Clock::now();
  KT_ASSERT_OK(helper.Start());
  json ping = helper.Call({{"cmd", "ping"}}, 5s);
  EXPECT_LT(Clock::now() - t0, 4s) << "the socket waited for the restore";
  EXPECT_EQ(ping.value("ok", false), true) << ping.dump();
  EXPECT_TRUE(helper.WaitForLog(
      "恢复系统代理失败：恢复系统代理失败：Wi-Fi：networksetup -setwebproxy Wi-Fi proxy.corp 8080 "
      "超过 5 秒未结束，已终止"))
      << helper.HelperLog();
  EXPECT_TRUE(fs::exists(helper.dataDir() + "/proxy-backup.json")) << "a failed restore keeps it";
}

TEST(Connections, OnlySoManyAreOpenAtOnce) {
  HelperRun helper{RunOptions{.core = Core::kNone, .timings = {{"maxConnections", 3}}}};
  KT_ASSERT_OK(helper.Start());
  std::vector<int> watches;
  // The connections of the start-up probe may still be closing: retried.
  for (int i = 0; i < 3; ++i) {
    int fd = -1;
    ASSERT_TRUE(Eventually([&] { return (fd = helper.OpenWatch()) >= 0; }, 2s)) << "watch " << i;
    watches.push_back(fd);
  }
  const auto t0 = Clock::now();
  EXPECT_TRUE(helper.Call({{"cmd", "ping"}}, 5s).is_null()) << "a fourth connection was served";
  EXPECT_LT(Clock::now() - t0, 5s) << "the fourth connection was held, not closed";
  EXPECT_TRUE(helper.WaitForLog("连接数已达上限 3，新连接被关闭"));
  ::close(watches.back());
  watches.pop_back();
  EXPECT_TRUE(Eventually([&] { return answersPing(helper); }, 5s));
  for (int fd : watches) ::close(fd);
}

// A pids cgroup of its own for the helper, with room for no further task: a
// connection finds no thread, and is closed; the daemon goes on. The limit is
// none at all rather than the tasks counted now: a thread that was just
// ending (the last answer's connection) would leave a place free.
class TaskLimit {
 public:
  explicit TaskLimit(pid_t pid) : dir_("/sys/fs/cgroup/pids/kt-helper-" + std::to_string(pid)) {
    ok_ = fs::create_directory(dir_) && write("cgroup.procs", std::to_string(pid)) &&
          write("pids.max", "0");
  }
  ~TaskLimit() {
    (void)write("pids.max", "max");
    // The helper leaves with the test; the group goes once it is empty.
    for (int i = 0; i < 100 && ::rmdir(dir_.c_str()) != 0; ++i) ::usleep(50000);
  }
  bool ok() const { return ok_; }
  bool Lift() { return write("pids.max", "max"); }

 private:
  bool write(const char* file, const std::string& value) const {
    std::ofstream out(dir_ + "/" + file);
    out << value;
    out.flush();
    return static_cast<bool>(out);
  }
  std::string dir_;
  bool ok_ = false;
};

TEST(Connections, NoThreadForAConnectionClosesItAndTheHelperGoesOn) {
  HelperRun helper{RunOptions{.core = Core::kNone}};
  KT_ASSERT_OK(helper.Start());
  {
    TaskLimit limit(helper.process()->pid());
    ASSERT_TRUE(limit.ok()) << "no pids cgroup to limit the helper's tasks";
    EXPECT_TRUE(helper.Call({{"cmd", "ping"}}, 5s).is_null());
    EXPECT_TRUE(helper.WaitForLog("无法为新连接创建线程：")) << helper.HelperLog();
    EXPECT_TRUE(helper.process()->Running()) << "the helper died for want of a thread";
    ASSERT_TRUE(limit.Lift());
    EXPECT_TRUE(Eventually([&] { return answersPing(helper); }, 5s));
    helper.Terminate();
  }
}

}  // namespace
}  // namespace korvale::testhelper
