// Start-up rules: the resource directory, the log and its fallbacks, the
// fatal alert and the fault handler (in processes of their own).
#include "app/startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/core/base/log.h"
#include "tests/support/process.h"

namespace korvale {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "korvale-startup-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// --- resource directory ---------------------------------------------------

TEST(BundleResources, FollowsOverrideThenBundleThenBuildDir) {
  TempDir tmp;
  const fs::path bundle = tmp.path() / "Korvale.app" / "Contents";
  fs::create_directories(bundle / "MacOS");
  fs::create_directories(bundle / "Resources");
  const fs::path plain = tmp.path() / "plain";
  fs::create_directories(plain / "build" / "macos");
  const fs::path bare = tmp.path() / "bare" / "bin";
  fs::create_directories(bare);

  struct Case {
    const char* name;
    const char* override;
    std::string exe;
    std::string want;
  } cases[] = {
      {"override is taken even when it does not exist", "/no/such/dir",
       (bundle / "MacOS" / "korvale").string(), "/no/such/dir"},
      {"empty override counts as unset", "", (bundle / "MacOS" / "korvale").string(),
       (bundle / "Resources").string()},
      {"bundle's Resources beside MacOS", nullptr, (bundle / "MacOS" / "korvale").string(),
       (bundle / "Resources").string()},
      {"build/macos beside the executable", nullptr, (plain / "korvale").string(),
       (plain / "build" / "macos").string()},
      {"neither candidate: relative build/macos", nullptr, (bare / "korvale").string(),
       "build/macos"},
      {"executable unknown", nullptr, "unknown", "build/macos"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bundleResourcesFor(c.override, c.exe), c.want) << c.name;
  }
}

TEST(BundleResources, ResourcesMustBeADirectory) {
  TempDir tmp;
  const fs::path contents = tmp.path() / "Contents";
  fs::create_directories(contents / "MacOS");
  std::ofstream(contents / "Resources") << "a file, not a directory";
  EXPECT_EQ(bundleResourcesFor(nullptr, (contents / "MacOS" / "korvale").string()), "build/macos");
}

TEST(ExecutablePath, IsThisProgram) {
  EXPECT_EQ(fs::path(executablePath()).filename(), "shell_tests");
  EXPECT_TRUE(fs::path(executablePath()).is_absolute());
}

// --- log ------------------------------------------------------------------

TEST(SetupLogging, CreatesTheDirectoryAndAppendsToTheFile) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "Library" / "Logs" / "Korvale";
  std::ofstream(tmp.path() / "placeholder");
  setupLoggingIn(dir.string());
  LogLine("第一行");
  setupLoggingIn(dir.string());  // a second run appends
  LogLine("第二行");

  EXPECT_EQ(LogFileTarget(), (dir / "korvale.log").string());
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat((dir / "korvale.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  const std::string text = readFile(dir / "korvale.log");
  EXPECT_NE(text.find(" 第一行\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" 第二行\n"), std::string::npos) << text;
  EXPECT_LT(text.find("第一行"), text.find("第二行"));
}

TEST(SetupLogging, UnusableDirectoryLeavesStandardErrorAlone) {
  TempDir tmp;
  std::ofstream(tmp.path() / "not-a-dir") << "x";
  const fs::path dir = tmp.path() / "not-a-dir" / "Korvale";
  testing::internal::CaptureStderr();
  setupLoggingIn(dir.string());
  LogLine("只到标准错误");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("只到标准错误"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir));
  // The alert still names where the log would have been.
  EXPECT_EQ(LogFileTarget(), (dir / "korvale.log").string());
  EXPECT_EQ(LogFilePath(), "");
}

// --- fatal alert ----------------------------------------------------------

TEST(AlertScript, QuotesTitleAndMessage) {
  EXPECT_EQ(AlertScript("云梭启动失败", "a \"b\" c\\d\n\n日志文件：\n/x/korvale.log"),
            "display alert \"云梭启动失败\" message \"a \\\"b\\\" c\\\\d\n\n日志文件：\n"
            "/x/korvale.log\"");
}

TEST(ShowFatal, RunsTheRunnerAndIgnoresItsFailures) {
  TempDir tmp;
  const fs::path record = tmp.path() / "alert.txt";
  const fs::path runner = tmp.path() / "runner.sh";
  std::ofstream(runner) << "#!/bin/sh\nprintf '%s|%s' \"$1\" \"$2\" > '" << record.string()
                        << "'\necho noise; echo more noise >&2\nexit 3\n";
  fs::permissions(runner, fs::perms::owner_all);

  ShowFatalWith(runner.string(), "标题", "消息");
  EXPECT_EQ(readFile(record), "-e|display alert \"标题\" message \"消息\"");

  // A runner that does not exist, or none at all: nothing happens.
  ShowFatalWith((tmp.path() / "missing").string(), "标题", "消息");
  ShowFatalWith("", "标题", "消息");
}

// --- the program itself -----------------------------------------------------

// Runs `program args...` with exactly `env` (name=value entries) to its end;
// a program that cannot be started comes back as exit code -1 with the reason.
testkit::CommandResult run(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testkit::RunCommand(argv, {.limit = std::chrono::seconds(60), .env = env});
  if (!r.ok()) return testkit::CommandResult{.err = r.error().text()};
  return std::move(r).value();
}

class ProgramRun : public testing::Test {
 protected:
  // A home of its own; the osascript stand-in records each alert. The
  // sanitizers' settings of the test run reach the probe too.
  std::vector<std::string> env() const {
    std::vector<std::string> vars = {"HOME=" + home_.path().string(), "PATH=/usr/bin:/bin",
                                     "KORVALE_OSASCRIPT_LOG=" + alerts().string()};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) vars.push_back(std::string(name) + "=" + value);
    }
    return vars;
  }
  fs::path alerts() const { return home_.path() / "alerts.txt"; }
  fs::path logFile() const { return home_.path() / ".local" / "state" / "Korvale" / "korvale.log"; }

  TempDir home_;
};

TEST_F(ProgramRun, EscapingFaultsAreLoggedOnceAndShownAndExitZero) {
  struct Case {
    const char* mode;
    const char* fault;
  } cases[] = {
      {"throw", "状态文件损坏"},
      {"throw-int", "未知异常（int）"},
      {"segv", "致命信号 SIGSEGV"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    std::error_code ec;
    fs::remove(logFile(), ec);
    fs::remove(alerts(), ec);

    testkit::CommandResult r = run(KORVALE_FAULT_PROBE, {c.mode}, env());
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;

    const std::string log = readFile(logFile());
    EXPECT_EQ(count(log, "PANIC: "), 1u) << log;
    const size_t panic = log.find(std::string("PANIC: ") + c.fault);
    ASSERT_NE(panic, std::string::npos) << log;
    // The stack trace follows on the next lines, down to main.
    EXPECT_NE(log.find("\n" KORVALE_FAULT_PROBE "(", panic), std::string::npos) << log;
    EXPECT_NE(log.find("(main+", panic), std::string::npos) << log;
    EXPECT_EQ(log.find("云梭退出"), std::string::npos) << log;

    const std::string alert = readFile(alerts());
    EXPECT_EQ(count(alert, "display alert "), 1u) << alert;
    EXPECT_NE(alert.find("display alert \"云梭启动失败\" message \"程序发生异常：" +
                         std::string(c.fault)),
              std::string::npos)
        << alert;
    EXPECT_NE(alert.find("\n\n日志文件：\n" + logFile().string()), std::string::npos) << alert;
  }
}

TEST_F(ProgramRun, FaultsOfOtherThreadsAreNotCaught) {
  testkit::CommandResult r = run(KORVALE_FAULT_PROBE, {"thread-throw"}, env());
  EXPECT_EQ(r.signal, SIGABRT) << r.out << r.err;
  // The runtime still says what was thrown.
  EXPECT_NE(r.err.find("工作线程故障"), std::string::npos) << r.err;
  EXPECT_EQ(readFile(logFile()).find("PANIC:"), std::string::npos);
  EXPECT_FALSE(fs::exists(alerts()));
}

TEST_F(ProgramRun, NoFaultNoAlert) {
  testkit::CommandResult r = run(KORVALE_FAULT_PROBE, {"none"}, env());
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  const std::string log = readFile(logFile());
  EXPECT_NE(log.find("云梭退出"), std::string::npos) << log;
  EXPECT_EQ(log.find("PANIC"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(alerts()));
}

// The real program without a display: the window cannot open, which is
// logged and shown, and the program still exits with status 0.
TEST_F(ProgramRun, WindowThatCannotOpenIsReported) {
  testkit::CommandResult r = run(KORVALE_PROGRAM, {}, env());
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  const std::string log = readFile(logFile());
  EXPECT_NE(log.find("云梭启动：exe=" + fs::canonical(KORVALE_PROGRAM).string()), std::string::npos)
      << log;
  EXPECT_NE(log.find("运行窗口失败：无法打开窗口"), std::string::npos) << log;
  EXPECT_NE(log.find("云梭退出"), std::string::npos) << log;
  EXPECT_LT(log.find("运行窗口失败"), log.find("云梭退出"));

  const std::string alert = readFile(alerts());
  EXPECT_EQ(count(alert, "display alert "), 1u) << alert;
  EXPECT_NE(alert.find("display alert \"云梭启动失败\" message \"无法打开窗口"), std::string::npos)
      << alert;
  EXPECT_NE(alert.find("\n\n日志文件：\n" + logFile().string()), std::string::npos) << alert;
}

}  // namespace
}  // namespace korvale
