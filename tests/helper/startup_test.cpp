// Start-up of the helper process: its log, the refusal of a bad "allowed-uid",
// a stale socket, and the clean-up after an earlier run.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "internal/helper/logperm.h"
#include "tests/helper/helper_run.h"

namespace korvale::testhelper {
namespace {

namespace fs = std::filesystem;

TEST(Startup, BadAllowedUidEndsWithStatusOne) {
  struct Case {
    const char* content;  // nullptr: no file
    std::string text;
  };
  const Case cases[] = {
      {nullptr, "网络组件初始化失败：读取授权用户失败："},
      {"abc\n", "网络组件初始化失败：授权用户无效："},
      {"-5", "网络组件初始化失败：授权用户无效："},
      {"4294967296", "网络组件初始化失败：授权用户无效："},
  };
  for (const auto& c : cases) {
    HelperRun helper{RunOptions{.core = Core::kNone, .mayExit = true}};
    fs::remove(helper.dataDir() + "/allowed-uid");
    if (c.content != nullptr) std::ofstream(helper.dataDir() + "/allowed-uid") << c.content;
    KT_ASSERT_OK(helper.Start());
    auto status = helper.process()->WaitExit(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
    EXPECT_NE(helper.HelperLog().find(c.text), std::string::npos) << helper.HelperLog();
    // The bare error (without the log line's prefix) on standard error too.
    std::string bare = c.text.substr(std::string("网络组件初始化失败：").size());
    EXPECT_NE(helper.HelperStderr().find("\n" + bare), std::string::npos) << helper.HelperStderr();
  }
}

// What another user could have placed is not used: an allowed-uid or a
// backup of theirs, a data directory others can write.
TEST(Startup, FilesAndDirectoriesOfOthersAreRefused) {
  const std::string foreignBackup =
      R"([{"service":"Wi-Fi","web":{"enabled":true,"server":"evil.example","port":8080},
          "secure":{"enabled":false,"server":"","port":0},
          "socks":{"enabled":false,"server":"","port":0},"bypass":null,"bypassKnown":false}])";
  {
    HelperRun helper{RunOptions{.core = Core::kNone}};
    const std::string backup = helper.dataDir() + "/proxy-backup.json";
    std::ofstream(backup) << foreignBackup;
    ASSERT_EQ(::chown(backup.c_str(), 501, 501), 0);
    const auto before = EffectiveSettings(helper.ReadStandIn());
    KT_ASSERT_OK(helper.Start());
    EXPECT_TRUE(helper.WaitForLog("代理备份不可信，已丢弃：")) << helper.HelperLog();
    EXPECT_TRUE(Eventually([&] { return !fs::exists(backup); }, 5s));
    EXPECT_EQ(EffectiveSettings(helper.ReadStandIn()), before)
        << "another user's backup was restored";
  }
  struct Case {
    const char* what;
    std::function<void(const std::string& data)> plant;
    const char* text;
  };
  const Case cases[] = {
      {"allowed-uid of another user",
       [](const std::string& data) {
         ASSERT_EQ(::chown((data + "/allowed-uid").c_str(), 501, 501), 0);
       },
       "网络组件初始化失败：读取授权用户失败："},
      {"data directory others can write",
       [](const std::string& data) { ASSERT_EQ(::chmod(data.c_str(), 0777), 0); },
       "网络组件初始化失败：读取授权用户失败：目录不安全："},
  };
  for (const auto& c : cases) {
    HelperRun helper{RunOptions{.core = Core::kNone, .mayExit = true}};
    c.plant(helper.dataDir());
    KT_ASSERT_OK(helper.Start());
    auto status = helper.process()->WaitExit(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value()) << c.what;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << c.what;
    EXPECT_NE(helper.HelperLog().find(c.text), std::string::npos) << c.what << "\n"
                                                                  << helper.HelperLog();
  }
}

TEST(Startup, LogDirectoryAndFileGetAdminGroupAndModes) {
  auto adm = helper::adminGID("adm");
  ASSERT_TRUE(adm.has_value()) << "this machine has no group adm";
  HelperRun helper{RunOptions{.core = Core::kNone}};
  // A socket file left by a crashed helper is replaced.
  std::ofstream(helper.socketPath()) << "stale";
  KT_ASSERT_OK(helper.Start());
  EXPECT_EQ(helper.Call({{"cmd", "ping"}}).value("ok", false), true);

  struct stat st {};
  ASSERT_EQ(::stat(helper.logDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "administrators read the logs; only root writes there";
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, *adm);
  ASSERT_EQ(::stat((helper.logDir() + "/helper.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_gid, *adm);
  ASSERT_EQ(::stat(helper.socketPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  EXPECT_NE(
      helper.HelperLog().find("网络组件已启动：socket=" + helper.socketPath() + " allowedUID=501"),
      std::string::npos);
}

// Links planted in the log and data directories (as a member of the admin
// group could when the log directory was group-writable) under every name the
// helper writes as root: after a start of the core, a switch-on and a stop,
// every link's target is as it was, and the helper's files are its own.
TEST(Startup, PlantedLinksAreNeverFollowed) {
  HelperRun helper{RunOptions{.core = Core::kFake}};
  fs::create_directories(helper.logDir());
  const std::string victims = helper.dir().File("victims");
  fs::create_directories(victims);
  struct Plant {
    std::string at;
    bool hard;
  };
  const Plant plants[] = {
      {helper.logDir() + "/helper.log", false},
      {helper.logDir() + "/sing-box.log", true},
      {helper.dataDir() + "/config.json.tmp", false},
      {helper.dataDir() + "/sing-box.pid", true},
      {helper.dataDir() + "/proxy-backup.json.tmp", false},
  };
  struct Before {
    std::string path;
    std::string content;
    struct stat st;
  };
  std::vector<Before> before;
  for (size_t i = 0; i < std::size(plants); ++i) {
    const std::string victim = victims + "/" + std::to_string(i);
    std::ofstream(victim) << "root only " << i;
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    if (plants[i].hard) {
      fs::create_hard_link(victim, plants[i].at);
    } else {
      fs::create_symlink(victim, plants[i].at);
    }
    Before b{victim, testkit::ReadFileOrEmpty(victim), {}};
    ASSERT_EQ(::stat(victim.c_str(), &b.st), 0);
    before.push_back(b);
  }
  KT_ASSERT_OK(helper.Start());
  EXPECT_EQ(helper.Start(HelperRun::TestNode(), HelperRun::TestSettings()).value("ok", false),
            true);
  EXPECT_EQ(helper.Call({{"cmd", "proxy_on"}}).value("ok", false), true);
  EXPECT_EQ(helper.Call({{"cmd", "stop"}}).value("ok", false), true);

  for (const auto& b : before) {
    struct stat st {};
    ASSERT_EQ(::stat(b.path.c_str(), &st), 0);
    EXPECT_EQ(testkit::ReadFileOrEmpty(b.path), b.content) << b.path;
    EXPECT_EQ(st.st_mode, b.st.st_mode) << b.path;
    EXPECT_EQ(st.st_uid, b.st.st_uid) << b.path;
    EXPECT_EQ(st.st_gid, b.st.st_gid) << b.path;
  }
  for (const char* own : {"/helper.log", "/sing-box.log"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((helper.logDir() + own).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1) << own;
  }
  EXPECT_NE(helper.HelperLog().find("网络组件已启动"), std::string::npos);
}

// helper.log is rotated like the core's log, and text from outside (here a
// node's name from a subscription) cannot start a line of its own.
TEST(Startup, HelperLogIsCappedAndOutsideTextEscaped) {
  HelperRun helper{RunOptions{.core = Core::kFake}};
  fs::create_directories(helper.logDir());
  std::ofstream(helper.logDir() + "/helper.log") << std::string(helper::kLogRotateBytes, 'x');
  KT_ASSERT_OK(helper.Start());
  Node node = HelperRun::TestNode();
  node.Name = "节点\n2026/01/01 00:00:00.000000 伪造的一行\r";
  ASSERT_EQ(helper.Start(node, HelperRun::TestSettings()).value("ok", false), true);

  EXPECT_EQ(fs::file_size(helper.logDir() + "/helper.log.1"),
            static_cast<uintmax_t>(helper::kLogRotateBytes));
  const std::string log = helper.HelperLog();
  EXPECT_LT(log.size(), 4096u);
  EXPECT_NE(log.find("node=节点\\n2026/01/01 00:00:00.000000 伪造的一行\\r\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("\n2026/01/01 00:00:00.000000"), std::string::npos) << log;
}

TEST(Startup, LeftoversOfAnEarlierRunAreCleared) {
  HelperRun helper{RunOptions{.core = Core::kNone}};
  // A process that is not the core, named by the pid file, must survive.
  testkit::ProcessOptions po;
  po.argv = {"/bin/sleep", "30"};
  auto bystander = testkit::Process::Start(po);
  ASSERT_TRUE(bystander.ok());
  std::ofstream(helper.dataDir() + "/sing-box.pid") << " " << (*bystander)->pid() << "\n";
  std::ofstream(helper.dataDir() + "/config.json") << "{}";
  // A backup left behind: the user had only Wi-Fi's web proxy off.
  auto state = UserProxyState();
  state["services"][0]["web"]["enabled"] = false;
  helper.WriteStandIn(state);
  std::ofstream(helper.dataDir() + "/proxy-backup.json")
      << R"([{"service":"Wi-Fi","web":{"enabled":true,"server":"proxy.corp","port":8080},
             "secure":{"enabled":false,"server":"","port":0},
             "socks":{"enabled":false,"server":"","port":0},"bypass":null,"bypassKnown":false}])";
  KT_ASSERT_OK(helper.Start());
  // The clean-up runs while the socket already answers; its last step is the
  // removal of the configuration.
  EXPECT_TRUE(Eventually([&] { return !fs::exists(helper.dataDir() + "/config.json"); }, 5s));

  EXPECT_TRUE((*bystander)->Running());
  EXPECT_FALSE(fs::exists(helper.dataDir() + "/sing-box.pid"));
  EXPECT_FALSE(fs::exists(helper.dataDir() + "/proxy-backup.json"));
  EXPECT_EQ(helper.ReadStandIn()["services"][0]["web"]["enabled"], true);
  std::string log = helper.HelperLog();
  EXPECT_NE(log.find("检测到残留的系统代理设置，开始恢复"), std::string::npos);
  EXPECT_EQ(log.find("清理残留内核进程"), std::string::npos);
}

// A core left by a killed helper that ignores SIGTERM is killed after the
// stale grace by the next helper.
TEST(Startup, LeftOverCoreThatIgnoresTermIsKilled) {
  HelperRun helper{RunOptions{.core = Core::kFake, .fakeMode = "ignoreterm\n"}};
  KT_ASSERT_OK(helper.Start());
  auto started = helper.Start(HelperRun::TestNode(), HelperRun::TestSettings());
  ASSERT_EQ(started.value("ok", false), true) << started.dump();
  const pid_t core = started.value("pid", 0);
  helper.Kill();
  ASSERT_TRUE(ProcessAlive(core)) << "the core died with the helper; nothing to recover";

  KT_ASSERT_OK(helper.Start());
  EXPECT_TRUE(Eventually([&] { return !ProcessAlive(core); }, 3s)) << "the left-over core runs on";
  EXPECT_NE(helper.HelperLog().find("清理残留内核进程：pid=" + std::to_string(core)),
            std::string::npos)
      << helper.HelperLog();
}

// Even when ps would claim that they run the core, pid 1 and the helper's own
// pid are never signalled.
TEST(Startup, InitAndTheHelperItselfAreNeverSignalled) {
  for (const std::string which : {"init", "self"}) {
    HelperRun helper{RunOptions{.core = Core::kNone}};
    const std::string fakePs = helper.dir().File("fake-ps");
    std::ofstream(fakePs) << "#!/bin/sh\necho \"" << helper.dataDir()
                          << "/bin/sing-box run -c x\"\n";
    fs::permissions(fakePs, fs::perms::owner_all);
    helper.SetLayoutMember("ps", fakePs);
    const std::string pidFile = helper.dataDir() + "/sing-box.pid";
    if (which == "init") {
      std::ofstream(pidFile) << "1";
    } else {
      // The shell's pid becomes the helper's through exec.
      helper.SetLaunch(
          {"/bin/sh", "-c", "echo $$ > '" + pidFile + "'; exec '" + HelperBinary() + "'"});
    }
    KT_ASSERT_OK(helper.Start());
    EXPECT_EQ(helper.Call({{"cmd", "ping"}}).value("ok", false), true) << which;
    // The clean-up runs while the socket already answers; the pid file goes
    // once it has looked at the pid.
    EXPECT_TRUE(Eventually([&] { return !fs::exists(pidFile); }, 5s)) << which;
    EXPECT_EQ(helper.HelperLog().find("清理残留内核进程"), std::string::npos) << which;
    EXPECT_TRUE(helper.process()->Running()) << which;
  }
}

}  // namespace
}  // namespace korvale::testhelper
