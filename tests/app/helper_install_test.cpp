// Installing and uninstalling the helper through the osascript stand-in and
// real scripts in a resource directory.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "app/admin_runner_text.h"
#include "internal/core/base/stop_token.h"
#include "tests/app/app_fixture.h"
#include "tests/app/app_test_peer.h"

namespace korvale::apptest {
namespace {

TEST(AdminQuoting, ShellWordThenAppleScriptLiteral) {
  struct Case {
    std::string in, shell, apple;
  } cases[] = {
      {"plain", "'plain'", "\"plain\""},
      {"it's", "'it'\\''s'", "\"it's\""},
      {"a\"b", "'a\"b'", "\"a\\\"b\""},
      {"back\\slash", "'back\\slash'", "\"back\\\\slash\""},
      {"", "''", "\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shellQuote(c.in), c.shell) << c.in;
    EXPECT_EQ(appleScriptQuote(c.in), c.apple) << c.in;
  }
}

class HelperInstallTest : public ::testing::Test {
 protected:
  HelperInstallTest() {
    // A resource directory whose path holds ', " and \ (and a blank).
    resources = dir.File("Ko'rv \"ale\\Res");
    std::filesystem::create_directories(resources);
    options = TestOptions(dir, dir.File("helper.sock"));
    options.resourceDir = resources;
    ::setenv("KORVALE_OSASCRIPT_LOG", dir.File("osascript.log").c_str(), 1);
    ::unsetenv("KORVALE_OSASCRIPT_MODE");
  }
  ~HelperInstallTest() override {
    ::unsetenv("KORVALE_OSASCRIPT_LOG");
    ::unsetenv("KORVALE_OSASCRIPT_MODE");
  }
  // A script that records its arguments, prints `output` and exits with `status`.
  void script(const std::string& name, const std::string& output, int status) {
    WriteAll(resources + "/" + name,
             "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + dir.File(name + ".args") + "'\necho '" +
                 output + "'\nexit " + std::to_string(status) + "\n",
             0755);
  }
  std::unique_ptr<App> make() { return NewApp(options); }

  ScratchDir dir;
  LogCapture log{dir};
  std::string resources;
  AppOptions options;
  RecordingShell shell;
};

TEST_F(HelperInstallTest, QuotedPathRunsEndToEndWithTheUserID) {
  script("install-helper.sh", "installed", 0);
  ScriptedHelper helper(options.helperSocket);  // answers the first ping
  auto app = make();
  app->startup(&shell);
  ASSERT_TRUE(app->InstallHelper().ok());
  EXPECT_EQ(ReadAll(dir.File("install-helper.sh.args")), std::to_string(::getuid()) + "\n");
  const std::string apple = ReadAll(dir.File("osascript.log"));
  EXPECT_EQ(apple, "do shell script " +
                       appleScriptQuote(shellQuote(resources + "/install-helper.sh") + " " +
                                        shellQuote(std::to_string(::getuid()))) +
                       " with administrator privileges\n");
  EXPECT_NE(log.Text().find("网络组件已就绪"), std::string::npos);
  EXPECT_TRUE(shell.Events("status").back().payload["elevated"].get<bool>());
}

// What osascript prints for a failed script, and what the user reads of it:
// the runner's wrapper goes, in whatever language the system speaks.
TEST(RunnerErrorText, TheWrapperIsStrippedAndTheNumberDecides) {
  struct Case {
    std::string output;
    bool canceled;
    std::string text;
  } cases[] = {
      {"0:71: execution error: 磁盘已满 (3)\n", false, "磁盘已满"},
      {"0:71: execution error: 第一行\r第二行 (1)", false, "第一行\n第二行"},
      {"0:71: execution error: 无法复制：a.srs (1)", false, "无法复制：a.srs"},
      {"0:120: erro de execução: Cancelado pelo usuário. (-128)\n", true, ""},
      {"0:57: 执行错误：网络组件未能启动 (1)", false, "网络组件未能启动"},
      {"0:71: execution error: The command exited with a non-zero status. (5)", false,
       "授权脚本失败：退出状态 5"},
      // Only the runner's number means a cancel, not a -128 in the script's text.
      {"0:71: execution error: 无法写入 /tmp/x-128 (2)", false, "无法写入 /tmp/x-128"},
      // Not the runner's line: the text as it is, the old markers still count.
      {"osascript: no such file\n", false, "osascript: no such file"},
      {"User canceled.", true, ""},
      {"", false, "授权脚本失败：退出状态 1"},
  };
  for (const auto& c : cases) {
    const AdminFailure f = DescribeAdminFailure(c.output, "授权脚本失败：退出状态 1");
    EXPECT_EQ(f.canceled, c.canceled) << c.output;
    EXPECT_EQ(f.text, c.text) << c.output;
  }
}

// Through the osascript stand-in, which answers as the real runner does.
TEST_F(HelperInstallTest, FailuresAndTheirTexts) {
  const std::string marker = dir.File("still-running");
  struct Case {
    std::string name;
    std::string mode;  // of the stand-in
    std::string body;  // of the script
    std::string error;
  } cases[] = {
      {"cancelled", "cancel", "exit 0", "安装网络组件失败：已取消管理员授权"},
      // What the script printed before it failed is not the complaint.
      {"script fails", "", "echo 已复制; printf '磁盘已满\\n请清理后重试\\n' >&2; exit 3",
       "安装网络组件失败：磁盘已满\n请清理后重试"},
      {"script fails silently", "", "echo 已复制; exit 7",
       "安装网络组件失败：授权脚本失败：退出状态 7"},
      {"prompt never answered", "hang", "exit 0",
       std::string("安装网络组件失败：") + kAdminRunTimedOut},
      // Killing the runner cannot end a script that runs as root.
      {"script outlasts the limit", "", "sleep 1; touch '" + marker + "'",
       std::string("安装网络组件失败：") + kAdminRunTimedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(resources + "/install-helper.sh", "#!/bin/sh\n" + c.body + "\n", 0755);
    if (c.mode.empty()) {
      ::unsetenv("KORVALE_OSASCRIPT_MODE");
    } else {
      ::setenv("KORVALE_OSASCRIPT_MODE", c.mode.c_str(), 1);
    }
    options.adminScriptLimit = 500ms;
    ScriptedHelper helper(options.helperSocket);
    auto app = make();
    const auto start = std::chrono::steady_clock::now();
    const Status st = app->InstallHelper();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(helper.Count(HelperCommand::kPing), 0);  // nothing is pinged after a failed script
    EXPECT_EQ(app->GetState().Error, c.error);
  }
  EXPECT_NE(log.Text().find("安装网络组件失败：已取消管理员授权 output=0:"), std::string::npos);
  EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(marker); }, 10s))
      << "the script was ended with its runner";
}

TEST_F(HelperInstallTest, MissingScriptMeansAnIncompleteBundle) {
  auto app = make();
  const Status st = app->InstallHelper();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "安装网络组件失败：安装文件不完整，请重新下载云梭");
  EXPECT_NE(log.Text().find("安装脚本缺失：" + resources + "/install-helper.sh"),
            std::string::npos);
}

TEST_F(HelperInstallTest, ScriptThatStartsNoHelperWaitsAndGivesUp) {
  script("install-helper.sh", "ok", 0);
  options.helperReadyWait = 600ms;
  auto app = make();
  const auto start = std::chrono::steady_clock::now();
  const Status st = app->InstallHelper();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "安装已完成，但网络组件未启动，请重启电脑后重试");
  EXPECT_GE(took, 600ms);
  EXPECT_LT(took, 3s);
}

TEST_F(HelperInstallTest, HelperThatComesUpLateIsFound) {
  // The script returns at once; the helper appears a little later.
  script("install-helper.sh", "ok", 0);
  options.helperReadyWait = 3s;
  auto app = make();
  std::unique_ptr<ScriptedHelper> helper;
  JoiningThread late([&] {
    std::this_thread::sleep_for(300ms);
    helper = std::make_unique<ScriptedHelper>(options.helperSocket);
  });
  ASSERT_TRUE(app->InstallHelper().ok());
  late.join();
}

TEST_F(HelperInstallTest, UninstallAsksFirstAndDisconnectsFirst) {
  script("uninstall-helper.sh", "removed", 0);
  ScriptedHelper helper(options.helperSocket);
  FakeClash clash{ScriptedHelper::kSecret};
  options.engine.clashPort = clash.port();
  auto app = make();
  ASSERT_TRUE(app->store()
                  .Update([](State& s) {
                    CurrentSubscription(s).Nodes = {MakeNode("A")};
                    return Status::Ok();
                  })
                  .ok());
  app->startup(&shell);

  // Refused (or closed): no script runs.
  for (Result<std::string> answer :
       {Result<std::string>(std::string("取消")), Result<std::string>(std::string(""))}) {
    shell.Answer(answer);
    const Status st = app->UninstallHelper();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "已取消卸载");
  }
  shell.Answer(Error("no window"));
  Status st = app->UninstallHelper();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "无法显示确认提示：no window");
  EXPECT_FALSE(std::filesystem::exists(dir.File("uninstall-helper.sh.args")));
  const auto dialogs = shell.Dialogs();
  ASSERT_FALSE(dialogs.empty());
  EXPECT_EQ(dialogs[0].title, "卸载网络组件");
  EXPECT_EQ(dialogs[0].message, "卸载后云梭将无法连接。需要管理员授权，确定继续吗？");
  EXPECT_EQ(dialogs[0].buttons, (std::vector<std::string>{"卸载", "取消"}));
  EXPECT_EQ(dialogs[0].defaultButton, "取消");
  EXPECT_EQ(dialogs[0].cancelButton, "取消");

  ASSERT_TRUE(app->Connect().ok());
  helper.ClearLog();
  shell.Answer(std::string("卸载"));
  ASSERT_TRUE(app->UninstallHelper().ok());
  EXPECT_EQ(helper.Count(HelperCommand::kStop), 1);  // disconnected before the script ran
  EXPECT_EQ(app->GetState().Status, "disconnected");
  EXPECT_TRUE(std::filesystem::exists(dir.File("uninstall-helper.sh.args")));
  EXPECT_NE(log.Text().find("网络组件已卸载"), std::string::npos);
}

TEST_F(HelperInstallTest, ConnectPromptLeadsToTheInstall) {
  // No helper at first; answering "安装" runs the script, which brings one up.
  const std::string marker = dir.File("installed");
  WriteAll(resources + "/install-helper.sh", "#!/bin/sh\ntouch '" + marker + "'\n", 0755);
  FakeClash clash{ScriptedHelper::kSecret};
  options.engine.clashPort = clash.port();
  options.helperReadyWait = 3s;
  auto app = make();
  ASSERT_TRUE(app->store()
                  .Update([](State& s) {
                    CurrentSubscription(s).Nodes = {MakeNode("A")};
                    return Status::Ok();
                  })
                  .ok());
  app->startup(&shell);
  std::unique_ptr<ScriptedHelper> helper;
  JoiningThread watcher([&](StopToken stop) {
    while (!stop.stop_requested() && !std::filesystem::exists(marker)) {
      std::this_thread::sleep_for(10ms);
    }
    if (!stop.stop_requested()) helper = std::make_unique<ScriptedHelper>(options.helperSocket);
  });
  shell.Answer(std::string("安装"));
  const Status st = app->Connect();
  watcher.request_stop();
  watcher.join();
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(app->GetState().Status, "connected");
  AppTestPeer(*app).engine().Stop();
}

}  // namespace
}  // namespace korvale::apptest
