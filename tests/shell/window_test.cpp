// The Linux window's lifecycle in a process of its own (window_probe.cpp),
// under a private X server: the order of the hooks when a quit overtakes a
// close, and a dialog still waiting when the application quits.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace korvale {
namespace {

namespace fs = std::filesystem;

// Xvfb on a display it picks itself (-displayfd), stopped with the object.
class XServer {
 public:
  XServer() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // gone with the test, however it ends
      if (fds[1] == 3) {
        fcntl(3, F_SETFD, 0);
      } else {
        dup2(fds[1], 3);  // the copy is not close-on-exec
      }
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~XServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

bool haveXvfb() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
    if (access((std::string(dir) + "/Xvfb").c_str(), X_OK) == 0) return true;
  }
  return false;
}

class WindowRun : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(haveXvfb()) << "Xvfb is not installed (scripts/setup.sh installs it)";
    std::string tmpl = (fs::temp_directory_path() / "korvale-window-XXXXXX").string();
    home_ = mkdtemp(tmpl.data());
    fs::create_directories(home_ / "run");
    fs::permissions(home_ / "run", fs::perms::owner_all);
  }
  void TearDown() override {
    std::error_code ec;
    if (!home_.empty()) fs::remove_all(home_, ec);
  }

  // The probe's standard error, one step a line (timestamps removed).
  std::vector<std::string> run(const std::string& mode) {
    XServer x;
    EXPECT_FALSE(x.display().empty()) << "Xvfb did not start";
    std::vector<std::string> env = {
        "HOME=" + home_.string(), "XDG_RUNTIME_DIR=" + (home_ / "run").string(),
        "DISPLAY=" + x.display(), "GDK_BACKEND=x11",
        "NO_AT_BRIDGE=1",         "PATH=/usr/bin:/bin"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    auto r = testkit::RunCommand({KORVALE_WINDOW_PROBE, mode},
                                 {.limit = std::chrono::seconds(60), .env = env});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    if (!r.ok()) return {};
    EXPECT_EQ(r->exitCode, 0) << r->err;
    std::vector<std::string> steps;
    size_t at = 0;
    while (at < r->err.size()) {
      size_t end = r->err.find('\n', at);
      if (end == std::string::npos) end = r->err.size();
      const std::string line = r->err.substr(at, end - at);
      at = end + 1;
      // "2024/05/01 08:09:10.123456 step": our own lines only.
      if (line.size() > 27 && line[4] == '/' && line[26] == ' ') steps.push_back(line.substr(27));
    }
    return steps;
  }

  fs::path home_;
};

TEST_F(WindowRun, ShutdownWaitsForTheBeforeCloseHookEvenWhenAQuitOvertakesIt) {
  EXPECT_EQ(run("quit-during-close"),
            (std::vector<std::string>{"startup", "before-close", "before-close done", "shutdown",
                                      "returned", "late: 窗口已关闭"}));
}

TEST_F(WindowRun, ADialogStillOpenAtQuitIsAnsweredWithAnError) {
  EXPECT_EQ(run("dialog-at-quit"),
            (std::vector<std::string>{"startup", "no answer: 窗口已关闭", "shutdown", "returned",
                                      "late: 窗口已关闭"}));
}

}  // namespace
}  // namespace korvale
