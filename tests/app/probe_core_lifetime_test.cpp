// No probe core outlives the application that started it, however that ends,
// and a probe core gets nothing of the application's but its own output.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/core/base/process.h"
#include "internal/core/latency/probe_core.h"
#include "internal/core/latency/probe_record.h"
#include "tests/app/app_fixture.h"
#include "tests/support/singbox.h"

namespace korvale::apptest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

bool goneWithin(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!gone(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(ProbeCoreLifetime, AKilledApplicationLeavesNoProbeCore) {
  auto core = testkit::SingBoxPath();
  ASSERT_TRUE(core.ok()) << core.error().text();
  ScratchDir dir;
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // The application, testing all nodes when it is killed with -9.
  const pid_t app = ::fork();
  ASSERT_GE(app, 0);
  if (app == 0) {
    ::close(report[0]);
    ProbeOptions o{.corePath = *core, .runDir = dir.path()};
    auto probe = ProbeCore::Start({MakeNode("a"), MakeNode("b")}, DefaultSettings(), o);
    pid_t pid = probe.ok() ? (*probe)->pid() : -1;
    (void)!::write(report[1], &pid, sizeof pid);
    ::pause();
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t probe = -1;
  ASSERT_EQ(::read(report[0], &probe, sizeof probe), ssize_t(sizeof probe));
  ::close(report[0]);
  ASSERT_GT(probe, 0) << "the probe core did not start";
  ::kill(app, SIGKILL);
  ::waitpid(app, nullptr, 0);
  EXPECT_TRUE(goneWithin(probe, 3s)) << "the probe core outlived the killed application";
  if (!gone(probe)) ::kill(probe, SIGKILL);
}

// A record as a killed application leaves it, naming `core`.
void leaveRecord(const std::string& base, pid_t core, pid_t app, const std::string& privateDir) {
  std::ofstream(base + "/korvale-probe-" + std::to_string(core) + ".pid")
      << core << " " << app << " " << privateDir << "\n";
}

pid_t startShell(const std::string& arg0) {
  SpawnRequest r;
  r.path = "/bin/sh";
  r.args = {"-c", "sleep 30; :", arg0};
  auto pid = spawnProcess(r);
  return pid.ok() ? *pid : -1;
}

TEST(ProbeCoreLifetime, TheNextStartEndsOnlyWhatAKilledApplicationLeft) {
  ScratchDir dir;
  const std::string base = dir.path();
  // An application that has ended: a child of ours, reaped.
  const pid_t deadApp = ::fork();
  if (deadApp == 0) ::_exit(0);
  ::waitpid(deadApp, nullptr, 0);
  const std::string privateDir = base + "/korvale-probe-AbC123";
  struct Case {
    const char* what;
    std::string arg0;  // what the process's command line holds
    pid_t app;
    bool ended;
  } cases[] = {
      {"our probe core, its application gone", privateDir + "/config.json", deadApp, true},
      {"another program under the recorded pid", "/usr/bin/something-else", deadApp, false},
      {"a probe core whose application still runs", privateDir + "/config.json", ::getppid(),
       false},
  };
  std::vector<pid_t> pids;
  for (const auto& c : cases) {
    const pid_t pid = startShell(c.arg0);
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
    leaveRecord(base, pid, c.app, privateDir);
  }
  ProbeOptions o{.corePath = dir.File("no-such-core"), .runDir = base};
  EXPECT_FALSE(ProbeCore::Start({MakeNode("a")}, DefaultSettings(), o).ok());
  auto exitedWithin = [](pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) == 0 &&
          info.si_pid == pid) {
        return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
  };
  for (size_t i = 0; i < pids.size(); ++i) {
    // The start has returned: what it ends is ended by now, at most being reaped.
    const bool exited = exitedWithin(pids[i], cases[i].ended ? 3s : 200ms);
    EXPECT_EQ(exited, cases[i].ended) << cases[i].what;
    if (!exited) {
      ::kill(pids[i], SIGKILL);
      (void)waitChild(pids[i]);
    }
  }
  const bool recordLeft = fs::exists(base + "/korvale-probe-" + std::to_string(pids[2]) + ".pid");
  EXPECT_TRUE(recordLeft) << "the record of a running application's core was removed";
}

TEST(ProbeCoreLifetime, TheProbeCoreGetsNothingOfTheApplication) {
  auto core = testkit::SingBoxPath();
  ASSERT_TRUE(core.ok()) << core.error().text();
  ScratchDir dir;
  // Opened without close-on-exec, as a library of the application might.
  const std::string strayPath = dir.File("stray");
  std::ofstream(strayPath) << "x";
  const int stray = ::open(strayPath.c_str(), O_RDONLY);
  ASSERT_GE(stray, 0);
  ProbeOptions o{.corePath = *core, .runDir = dir.path()};
  auto probe = ProbeCore::Start({MakeNode("a")}, DefaultSettings(), o);
  ::close(stray);
  ASSERT_TRUE(probe.ok()) << probe.error().text();
  const pid_t pid = (*probe)->pid();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    EXPECT_NE(fs::read_symlink(e.path(), ec), fs::path(strayPath)) << "the probe core inherited it";
  }
  EXPECT_EQ(::getpgid(pid), pid) << "the probe core leads no group of its own";
  // Its record is gone with it.
  (*probe)->Stop();
  EXPECT_FALSE(fs::exists(dir.File("korvale-probe-" + std::to_string(pid) + ".pid")));
}

}  // namespace
}  // namespace korvale::apptest
