// The one way the programs start a process: output collection, time limits,
// process groups and the environment a child gets.
#include "internal/core/base/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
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
  EXPECT_EQ(run->output, "/tmp\nONLY=this\n");
}

TEST(RunProcess, TheChildGetsOnlyTheStandardStreams) {
  // /proc/self/fd of ls lists the descriptors it inherited plus the one it
  // opened to read the directory.
  auto run = runTool("/bin/ls", {"/proc/self/fd"}, ToolOutput::kStdout);
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->output, "0\n1\n2\n3\n");
}

TEST(ExitText, DescribesStatusesAsTheCoreLogsThem) {
  EXPECT_EQ(exitText(0), "");
  EXPECT_EQ(exitText(2 << 8), "exit status 2");
  EXPECT_EQ(exitText(SIGKILL), "signal: killed");
}

}  // namespace
}  // namespace korvale
