// The one way the programs start a process: output collection, time limits,
// process groups and the environment a child gets.
#include "internal/core/base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace korvale {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

Result<ToolRun> sh(const std::string& script, ToolOutput which, RunLimits limits = {}) {
  return runTool("/bin/sh", {"-c", script}, which, limits);
}

TEST(RunProcess, CollectsTheChosenStreamsAndTheExitStatus) {
  struct Case {
    ToolOutput which;
    std::string output;
  } cases[] = {
      {ToolOutput::kStdout, "out\n"},
      {ToolOutput::kCombined, "out\nerr\n"},
      {ToolOutput::kNone, ""},
  };
  for (const auto& c : cases) {
    auto run = sh("echo out; echo err >&2; exit 3", c.which);
    ASSERT_TRUE(run.ok()) << run.error().text();
    EXPECT_EQ(run->output, c.output);
    EXPECT_TRUE(WIFEXITED(run->waitStatus));
    EXPECT_EQ(WEXITSTATUS(run->waitStatus), 3);
    EXPECT_FALSE(run->succeeded());
    EXPECT_FALSE(run->timedOut);
  }
}

TEST(RunProcess, FailureTextIsTheOutputOrTheExit) {
  auto quiet = sh("exit 2", ToolOutput::kStdout);
  ASSERT_TRUE(quiet.ok());
  EXPECT_EQ(quiet->failureText(), "exit status 2");
  auto loud = sh("echo '  no such service  '; exit 1", ToolOutput::kStdout);
  ASSERT_TRUE(loud.ok());
  EXPECT_EQ(loud->failureText(), "no such service");
}

TEST(RunProcess, AProgramThatCannotStartIsAnError) {
  auto run = runTool("/nonexistent/tool", {}, ToolOutput::kStdout);
  ASSERT_FALSE(run.ok());
  EXPECT_FALSE(run.error().text().empty());
}

// Every time limit case also shows that the wait ended long before the child
// would have: the limit is what ended it.
TEST(RunProcess, TheTimeLimitKillsTheChild) {
  RunLimits limits;
  limits.timeLimit = milliseconds(200);
  const auto started = steady_clock::now();
  auto run = sh("echo begun; exec sleep 30", ToolOutput::kStdout, limits);
  ASSERT_TRUE(run.ok());
  EXPECT_LT(steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(run->timedOut);
  EXPECT_FALSE(run->succeeded());
  EXPECT_TRUE(WIFSIGNALED(run->waitStatus));
  EXPECT_EQ(run->output, "begun\n");  // what it wrote before the limit is kept
  EXPECT_EQ(run->failureText(), "运行超时，已被终止");
}

TEST(RunProcess, AGroupOfItsOwnIsKilledWhole) {
  const auto marker =
      std::filesystem::temp_directory_path() / ("korvale-group-" + std::to_string(::getpid()));
  std::filesystem::remove(marker);
  SpawnRequest request;
  request.path = "/bin/sh";
  // The grandchild would create the marker after a second unless it dies
  // with its group at the limit.
  request.args = {"-c", "(sleep 1; touch " + marker.string() + ") & wait"};
  request.group = ProcessGroup::kOwn;
  RunLimits limits;
  limits.timeLimit = milliseconds(200);
  auto run = runProcess(request, ToolOutput::kNone, limits);
  ASSERT_TRUE(run.ok());
  EXPECT_TRUE(run->timedOut);
  ::usleep(1500 * 1000);
  EXPECT_FALSE(std::filesystem::exists(marker)) << "a grandchild outlived the time limit";
  std::filesystem::remove(marker);
}

TEST(RunProcess, AGrandchildHoldingTheOutputDoesNotHoldTheCaller) {
  const auto started = steady_clock::now();
  auto run = sh("sleep 30 & echo done", ToolOutput::kStdout);
  ASSERT_TRUE(run.ok());
  EXPECT_LT(steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(run->output, "done\n");
  EXPECT_TRUE(run->succeeded());
}

TEST(RunProcess, OutputBeyondTheCapIsDroppedAndTheChildStillEnds) {
  RunLimits limits;
  limits.outputCap = 1000;
  auto run = sh("head -c 3000000 /dev/zero", ToolOutput::kStdout, limits);
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->output.size(), 1000u);
  EXPECT_TRUE(run->succeeded());  // it was never blocked on a full pipe
}

TEST(RunProcess, EnvironmentAndWorkingDirectoryAreExactlyTheGivenOnes) {
  const std::vector<std::string> env = {"ONLY=this"};
  SpawnRequest request;
  request.path = "/bin/sh";
  request.args = {"-c", "pwd; env | grep -v '^PWD=' | grep -v '^SHLVL=' | grep -v '^_='"};
  request.env = &env;
  request.cwd = "/tmp";
  auto run = runProcess(request, ToolOutput::kStdout);
  ASSERT_TRUE(run.ok());
  // The child prints its resolved directory (a Mac's /tmp is /private/tmp).
  EXPECT_EQ(run->output, std::filesystem::canonical("/tmp").string() + "\nONLY=this\n");
}

TEST(RunProcess, TheChildGetsOnlyTheStandardStreams) {
  // Descriptors of ours, one of them even without close-on-exec: the child
  // finds none of their numbers open, only its standard streams.
  const int plain = ::open("/dev/null", O_RDONLY);
  const int cloexec = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(plain, 3);
  ASSERT_GE(cloexec, 3);
  std::string script;
  for (int fd : {0, 1, 2, plain, cloexec}) {
    script +=
        "if true 2>/dev/null <&" + std::to_string(fd) + "; then echo open; else echo closed; fi; ";
  }
  auto run = sh(script, ToolOutput::kStdout);
  ::close(plain);
  ::close(cloexec);
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->output, "open\nopen\nopen\nclosed\nclosed\n");
}

// A script whose text says which file ran.
// A private directory for one test, removed with what is in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/kt-process-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void writeScript(const std::filesystem::path& p, const std::string& said) {
  std::ofstream(p) << "#!/bin/sh\necho " << said << "\n";
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
}

TEST(SpawnProcess, RunsTheCheckedFileEvenWhenItsPathNowNamesAnother) {
  TempDir dir;
  const std::filesystem::path path = dir.File("core");
  writeScript(path, "checked");
  const int exe = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(exe, 0);
  // Swapped after the check, as another user could with a writable parent.
  writeScript(dir.File("planted"), "planted");
  std::filesystem::rename(dir.File("planted"), path);
  for (bool endWithParent : {false, true}) {
    SpawnRequest request;
    request.path = path.string();
    request.exeFd = exe;
    request.endWithParent = endWithParent;
    auto run = runProcess(request, ToolOutput::kStdout);
    ASSERT_TRUE(run.ok()) << run.error().text();
    EXPECT_EQ(run->output, "checked\n") << "endWithParent=" << endWithParent;
  }
  ::close(exe);
}

TEST(SpawnProcess, HandsOverExactlyTheGivenDescriptors) {
  TempDir dir;
  std::ofstream(dir.File("config")) << "the config";
  const int config = ::open(dir.File("config").c_str(), O_RDONLY | O_CLOEXEC);
  const int home = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Opened without close-on-exec, as a library might: still not inherited.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(config, 0);
  ASSERT_GE(home, 0);
  ASSERT_GT(home, 3);
  ASSERT_GT(stray, 3);
  for (bool endWithParent : {false, true}) {
    SpawnRequest request;
    request.path = "/bin/sh";
    // Probes by number (a Mac has no /proc): the standard streams and 3 are
    // open, the numbers of our other two descriptors are not.
    std::string script = "cat <&3; echo; pwd; ";
    for (int fd : {0, 1, 2, 3, home, stray}) {
      script += "if true 2>/dev/null <&" + std::to_string(fd) +
                "; then echo open; else echo closed; fi; ";
    }
    request.args = {"-c", script};
    ::lseek(config, 0, SEEK_SET);  // the child reads the shared offset
    request.passFds = {config};
    request.cwdFd = home;
    request.endWithParent = endWithParent;
    auto run = runProcess(request, ToolOutput::kStdout);
    ASSERT_TRUE(run.ok()) << run.error().text();
    // The directory resolved, as the child sees it (a Mac's temporary
    // directory lies behind the /var link).
    EXPECT_EQ(run->output, "the config\n" + std::filesystem::canonical(dir.path()).string() +
                               "\nopen\nopen\nopen\nopen\nclosed\nclosed\n")
        << "endWithParent=" << endWithParent;
  }
  for (int fd : {config, home, stray}) ::close(fd);
}

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

bool goneWithin(pid_t pid, milliseconds limit) {
  const auto deadline = steady_clock::now() + limit;
  while (!gone(pid)) {
    if (steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

TEST(SpawnProcess, AChildThatEndsWithItsParentSurvivesTheThreadThatStartedIt) {
  pid_t child = -1;
  std::thread([&] {
    SpawnRequest request;
    request.path = "/bin/sleep";
    request.args = {"30"};
    request.endWithParent = true;
    auto pid = spawnProcess(request);
    ASSERT_TRUE(pid.ok()) << pid.error().text();
    child = *pid;
  }).join();
  ASSERT_GT(child, 0);
  // The thread has ended: the child must still run.
  siginfo_t info{};
  EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG), 0);
  EXPECT_EQ(info.si_pid, 0) << "the child ended with the thread that started it";
  ::kill(child, SIGKILL);
  (void)waitChild(child);
}

TEST(SpawnProcess, AChildThatEndsWithItsParentEndsWhenTheParentIsKilled) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    ::close(report[0]);
    SpawnRequest request;
    request.path = "/bin/sleep";
    request.args = {"30"};
    request.endWithParent = true;
    auto pid = spawnProcess(request);
    pid_t got = pid.ok() ? *pid : -1;
    (void)!::write(report[1], &got, sizeof got);
    ::pause();
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t grandchild = -1;
  ASSERT_EQ(::read(report[0], &grandchild, sizeof grandchild), ssize_t(sizeof grandchild));
  ::close(report[0]);
  ASSERT_GT(grandchild, 0);
  ::kill(parent, SIGKILL);
  (void)waitChild(parent);
  EXPECT_TRUE(goneWithin(grandchild, milliseconds(5000))) << "the child outlived its parent";
  if (!gone(grandchild)) ::kill(grandchild, SIGKILL);
}

TEST(ExitText, DescribesStatusesAsTheCoreLogsThem) {
  EXPECT_EQ(exitText(0), "");
  EXPECT_EQ(exitText(2 << 8), "exit status 2");
  EXPECT_EQ(exitText(SIGKILL), "signal: killed");
}

}  // namespace
}  // namespace korvale
