// Starting, replacing and stopping the core through the helper process, the
// start failures (with the fault-injecting core), the pid file, the core's
// inheritance, and what happens when the core or the helper ends.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "internal/core/coreconfig/config.h"
#include "tests/helper/helper_run.h"

namespace korvale::testhelper {
namespace {

namespace fs = std::filesystem;

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::set<std::string> fdTargets(pid_t pid, bool fromThree) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (fromThree && std::stoi(e.path().filename().string()) < 3) continue;
    auto target = fs::read_symlink(e.path(), ec);
    if (!ec) out.insert(target.string());
  }
  return out;
}

std::map<int, std::string> fdsFrom(pid_t pid, int first) {
  std::map<int, std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const int fd = std::stoi(e.path().filename().string());
    auto target = fs::read_symlink(e.path(), ec);
    if (fd >= first && !ec) out[fd] = target.string();
  }
  return out;
}

std::string fdTarget(pid_t pid, int fd) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec)
      .string();
}

nlohmann::json services(const nlohmann::json& standIn) { return EffectiveSettings(standIn); }

TEST(Supervisor, StartReplaceAndStopTheRealCore) {
  HelperRun helper;
  KT_ASSERT_OK(helper.Start());
  const nlohmann::json original = services(helper.ReadStandIn());
  int watch = helper.OpenWatch();  // a client connection the core must not inherit
  ASSERT_GE(watch, 0);

  auto first = helper.Start(HelperRun::TestNode(), HelperRun::TestSettings());
  ASSERT_EQ(first.value("ok", false), true) << first.dump();
  const pid_t pid = first.value("pid", 0);
  const std::string secret = first.value("secret", "");
  EXPECT_TRUE(std::regex_match(secret, std::regex("[0-9a-f]{32}"))) << secret;
  EXPECT_EQ(first.value("protocol", 0), 1);
  EXPECT_EQ(first.value("version", ""), "1.0.0");

  EXPECT_EQ(readText(helper.dataDir() + "/sing-box.pid"), std::to_string(pid));
  auto ping = helper.Call({{"cmd", "ping"}});
  EXPECT_EQ(ping.value("running", false), true);
  EXPECT_EQ(ping.value("pid", 0), pid);

  // What the core got: the null device, one pipe for both outputs, its
  // configuration and the pipe's reading end (which keeps the pipe from
  // breaking should the helper die), the executable it runs from, nothing of
  // the helper's (no control socket, no client connection, no log file), one
  // variable, the data directory.
  EXPECT_EQ(fdTarget(pid, 0), "/dev/null");
  EXPECT_EQ(fdTarget(pid, 1).rfind("pipe:", 0), 0u) << fdTarget(pid, 1);
  EXPECT_EQ(fdTarget(pid, 1), fdTarget(pid, 2));
  EXPECT_EQ(fdTarget(pid, 3), helper.dataDir() + "/config.json");
  EXPECT_EQ(fdTarget(pid, 4), fdTarget(pid, 1));
  EXPECT_EQ(fs::path(fdTarget(pid, 5)), fs::canonical(helper.dataDir() + "/bin/sing-box"));
  auto helperFds = fdTargets(helper.process()->pid(), false);
  helperFds.erase("/dev/null");
  helperFds.erase(fdTarget(pid, 1));  // the output pipe, whose other end the helper reads
  for (const auto& [fd, t] : fdsFrom(pid, 6)) {
    EXPECT_EQ(helperFds.count(t), 0u) << "the core inherited " << t;
    EXPECT_EQ(t.find(helper.dir().path()), std::string::npos) << "the core inherited " << t;
  }
  std::string env = readText("/proc/" + std::to_string(pid) + "/environ");
  EXPECT_EQ(env, std::string("PATH=/usr/bin:/bin:/usr/sbin:/sbin") + '\0');
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), fs::path(helper.dataDir()));

  // The system proxy is switched on; a new start must leave it so.
  ASSERT_EQ(helper.Call({{"cmd", "proxy_on"}}).value("ok", false), true);
  auto switched = services(helper.ReadStandIn());

  auto second = helper.Start(HelperRun::TestNode(), HelperRun::TestSettings());
  ASSERT_EQ(second.value("ok", false), true) << second.dump();
  const pid_t pid2 = second.value("pid", 0);
  EXPECT_NE(pid2, pid);
  EXPECT_NE(second.value("secret", ""), secret);
  EXPECT_TRUE(Eventually([&] { return !ProcessAlive(pid); }, 5s));
  EXPECT_EQ(services(helper.ReadStandIn()), switched);
  EXPECT_TRUE(fs::exists(helper.dataDir() + "/proxy-backup.json"));

  ASSERT_EQ(helper.Call({{"cmd", "stop"}}), nlohmann::json({{"ok", true}}));
  EXPECT_FALSE(ProcessAlive(pid2));
  EXPECT_FALSE(fs::exists(helper.dataDir() + "/sing-box.pid"));
  EXPECT_FALSE(fs::exists(helper.dataDir() + "/proxy-backup.json"));
  EXPECT_EQ(services(helper.ReadStandIn()), original);
  EXPECT_FALSE(helper.Call({{"cmd", "ping"}}).contains("running"));

  std::string log = helper.HelperLog();
  EXPECT_NE(log.find("内核已启动：pid=" + std::to_string(pid) + " node=测试节点"),
            std::string::npos);
  EXPECT_EQ(log.find("内核退出"), std::string::npos) << "a replaced or stopped core is no exit";
  EXPECT_EQ(log.find(secret), std::string::npos) << "the secret reached the log";
  ::close(watch);
}

TEST(Supervisor, StartFailuresCarryTheCoreOutput) {
  HelperRun helper{RunOptions{.core = Core::kFake, .timings = {{"clashWaitMs", 1500}}}};
  KT_ASSERT_OK(helper.Start());
  const std::string modeFile = helper.dataDir() + "/bin/fake-sing-box.mode";
  const std::string longOutput = std::string(700, 'a') + "\n" + std::string(300, 'b') + "  \n";
  const std::string trimmed = std::string(700, 'a') + "\n" + std::string(300, 'b');
  struct Case {
    std::string mode;
    std::string expected;
  };
  const Case cases[] = {
      {"exit\n", "内核进程已退出"},
      {"exit\nFATAL start service: bad config\n",
       "内核进程已退出\nFATAL start service: bad config"},
      {"exit\n" + longOutput, "内核进程已退出\n" + trimmed.substr(trimmed.size() - 600)},
      {"noapi\n", "等待 Clash API 超时"},
      {"noapi\nstarted\n", "等待 Clash API 超时\nstarted"},
      {"401\n", "等待 Clash API 超时"},
  };
  for (const auto& c : cases) {
    std::ofstream(modeFile, std::ios::trunc) << c.mode;
    auto r = helper.Start(HelperRun::TestNode(), HelperRun::TestSettings());
    EXPECT_EQ(r, nlohmann::json({{"ok", false}, {"error", c.expected}})) << c.mode;
    EXPECT_TRUE(ProcessesMatching(helper.dataDir() + "/bin/sing-box").empty())
        << "a failed start left its core running: " << c.mode;
    EXPECT_FALSE(helper.Call({{"cmd", "ping"}}).contains("running"));
  }

  // The builder's refusal comes back as it is.
  Node empty;
  auto refusal = BuildConfig(empty, HelperRun::TestSettings(), "/x", "0");
  if (!refusal.ok()) {
    EXPECT_EQ(helper.Start(empty, HelperRun::TestSettings()),
              nlohmann::json({{"ok", false}, {"error", refusal.error().text()}}));
  }

  // A directory in place of the executable.
  fs::remove(helper.dataDir() + "/bin/sing-box");
  fs::create_directory(helper.dataDir() + "/bin/sing-box");
  EXPECT_EQ(helper.Start(HelperRun::TestNode(), HelperRun::TestSettings()),
            nlohmann::json({{"ok", false}, {"error", "未找到 sing-box 内核，请重新安装网络组件"}}));
}

TEST(Supervisor, CoreThatIgnoresTermIsKilled) {
  HelperRun helper{RunOptions{
      .core = Core::kFake, .fakeMode = "ignoreterm\n", .timings = {{"termGraceMs", 500}}}};
  KT_ASSERT_OK(helper.Start());
  auto r = helper.Start(HelperRun::TestNode(), HelperRun::TestSettings());
  ASSERT_EQ(r.value("ok", false), true) << r.dump();
  pid_t pid = r.value("pid", 0);
  ASSERT_EQ(helper.Call({{"cmd", "stop"}}).value("ok", false), true);
  EXPECT_FALSE(ProcessAlive(pid));
}

TEST(Supervisor, CoreLogIsRotatedBeforeAStart) {
  HelperRun helper{RunOptions{.core = Core::kFake, .fakeMode = "ok\nhello from the core\n"}};
  fs::create_directories(helper.logDir());
  const std::string log = helper.logDir() + "/sing-box.log";
  std::ofstream(log) << std::string(4 * 1024 * 1024, 'x');
  std::ofstream(log + ".1") << "older";
  KT_ASSERT_OK(helper.Start());
  ASSERT_EQ(helper.Start(HelperRun::TestNode(), HelperRun::TestSettings()).value("ok", false),
            true);
  EXPECT_EQ(fs::file_size(log + ".1"), 4u * 1024 * 1024);
  EXPECT_TRUE(Eventually([&] { return readText(log) == "hello from the core\n"; }, 5s))
      << readText(log).substr(0, 100);
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(Supervisor, CoreKilledFromOutsideRestoresTheProxy) {
  HelperRun helper;
  KT_ASSERT_OK(helper.Start());
  const nlohmann::json original = services(helper.ReadStandIn());
  int watch = helper.OpenWatch();
  auto r = helper.Start(HelperRun::TestNode(), HelperRun::TestSettings());
  ASSERT_EQ(r.value("ok", false), true) << r.dump();
  ASSERT_EQ(helper.Call({{"cmd", "proxy_on"}}).value("ok", false), true);

  ::kill(r.value("pid", 0), SIGKILL);
  EXPECT_TRUE(helper.WaitForLog("内核退出：signal: killed")) << helper.HelperLog();
  EXPECT_TRUE(Eventually([&] { return services(helper.ReadStandIn()) == original; }, 5s));
  // The backup goes only after the last setting is back, so it may outlive
  // the settings by a moment.
  EXPECT_TRUE(Eventually([&] { return !fs::exists(helper.dataDir() + "/proxy-backup.json"); }, 5s));
  EXPECT_FALSE(fs::exists(helper.dataDir() + "/sing-box.pid"));
  EXPECT_FALSE(helper.Call({{"cmd", "ping"}}).contains("running"));
  ::close(watch);
}

TEST(Supervisor, TermSignalStopsCoreRestoresProxyAndRemovesSocket) {
  HelperRun helper;
  KT_ASSERT_OK(helper.Start());
  const nlohmann::json original = services(helper.ReadStandIn());
  int watch = helper.OpenWatch();
  auto r = helper.Start(HelperRun::TestNode(), HelperRun::TestSettings());
  ASSERT_EQ(r.value("ok", false), true) << r.dump();
  ASSERT_EQ(helper.Call({{"cmd", "proxy_on"}}).value("ok", false), true);
  ASSERT_NE(services(helper.ReadStandIn()), original);

  ::kill(helper.process()->pid(), SIGTERM);
  ::kill(helper.process()->pid(), SIGINT);  // a second signal changes nothing
  auto status = helper.process()->WaitExit(15s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_FALSE(ProcessAlive(r.value("pid", 0)));
  EXPECT_EQ(services(helper.ReadStandIn()), original);
  EXPECT_FALSE(fs::exists(helper.socketPath()));
  EXPECT_NE(helper.HelperLog().find("收到退出信号，正在停止内核并恢复系统代理"), std::string::npos);
  // The watcher sees the end of its connection.
  char byte;
  EXPECT_EQ(::read(watch, &byte, 1), 0);
  ::close(watch);
}

}  // namespace
}  // namespace korvale::testhelper
