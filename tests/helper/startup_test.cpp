// Start-up of the helper process: its log, the refusal of a bad "allowed-uid",
// a stale socket, and the clean-up after an earlier run.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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
  EXPECT_EQ(st.st_mode & 07777, 0775u);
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

  EXPECT_TRUE((*bystander)->Running());
  EXPECT_FALSE(fs::exists(helper.dataDir() + "/sing-box.pid"));
  EXPECT_FALSE(fs::exists(helper.dataDir() + "/config.json"));
  EXPECT_FALSE(fs::exists(helper.dataDir() + "/proxy-backup.json"));
  EXPECT_EQ(helper.ReadStandIn()["services"][0]["web"]["enabled"], true);
  std::string log = helper.HelperLog();
  EXPECT_NE(log.find("检测到残留的系统代理设置，开始恢复"), std::string::npos);
  EXPECT_EQ(log.find("清理残留内核进程"), std::string::npos);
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
    EXPECT_EQ(helper.HelperLog().find("清理残留内核进程"), std::string::npos) << which;
    EXPECT_TRUE(helper.process()->Running()) << which;
    EXPECT_FALSE(fs::exists(pidFile)) << which;
  }
}

}  // namespace
}  // namespace korvale::testhelper
