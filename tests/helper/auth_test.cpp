// Only root and the allowed user are served: checked with real processes that
// switch to other user ids before they connect.
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "tests/helper/helper_run.h"

namespace korvale::testhelper {
namespace {

constexpr uid_t kAllowed = 61234;
constexpr uid_t kStranger = 61235;  // no such user on this machine

// A child that becomes `uid` with group `gid`, sends a ping and reports by its
// exit status: 0 answered "ok", 1 no answer at all, 2 something else, 3 its
// set-up failed before the helper saw it (the step and errno on stderr). A
// refused peer may find the connection closed before its request is written:
// that (EPIPE, with SIGPIPE ignored) is no answer either.
int pingOnceAs(uid_t uid, gid_t gid, const std::string& socketPath) {
  pid_t pid = ::fork();
  if (pid < 0) return 3;
  if (pid == 0) {
    // Only async-signal-safe calls after a fork of a threaded process.
    auto setUpFailed = [](const char* step) {
      char line[64] = "pingAs: set-up failed at ";
      size_t n = std::strlen(line);
      for (const char* c = step; *c != '\0' && n < sizeof line - 12; ++c) line[n++] = *c;
      line[n++] = ' ';
      line[n++] = 'e';
      for (int e = errno, div = 1000; div > 0; div /= 10) line[n++] = char('0' + e / div % 10);
      line[n++] = '\n';
      (void)!::write(STDERR_FILENO, line, n);
      ::_exit(3);
    };
    ::signal(SIGPIPE, SIG_IGN);
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
      setUpFailed("switching user");
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) setUpFailed("socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) setUpFailed("connect");
    const char req[] = "{\"cmd\":\"ping\"}\n";
    ssize_t w = ::write(fd, req, sizeof req - 1);
    if (w < 0 && (errno == EPIPE || errno == ECONNRESET)) ::_exit(1);
    if (w != sizeof req - 1) ::_exit(2);
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) ::_exit(1);  // closed, or reset because the request was never read
    if (n > 0 && std::strncmp(buf, "{\"ok\":true", 10) == 0) ::_exit(0);
    ::_exit(2);
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A set-up that failed (a loaded machine: no process, no socket to be had)
// never reached the helper, whose count of refusals the test reads: it is
// tried again, a few times.
int pingAs(uid_t uid, gid_t gid, const std::string& socketPath) {
  int outcome = 3;
  for (int attempt = 0; attempt < 5 && outcome == 3; ++attempt) {
    outcome = pingOnceAs(uid, gid, socketPath);
  }
  return outcome;
}

// The user id decides, not the group: each peer's group id differs from its
// user id, and the stranger's group carries the allowed number.
TEST(Authorisation, OnlyRootAndTheAllowedUserAreServed) {
  HelperRun helper{RunOptions{.core = Core::kNone, .allowedUID = kAllowed}};
  helper.SetLayoutMember("refusalWindowMs", 1000);
  // Other users must be able to reach the socket to be refused by the helper.
  ASSERT_EQ(::chmod(helper.dir().path().c_str(), 0755), 0);
  KT_ASSERT_OK(helper.Start());

  // A stranger in a loop: refused every time, logged once in the window, and
  // the number left unlogged comes with the first line of the next window.
  const auto windowStart = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(pingAs(kStranger, kAllowed, helper.socketPath()), 1) << "a stranger was answered";
  }
  EXPECT_TRUE(helper.WaitForLog("拒绝未授权连接：uid=61235")) << helper.HelperLog();
  ASSERT_LT(std::chrono::steady_clock::now() - windowStart, 900ms)
      << "the loop outlasted the window";
  auto refusalLines = [&] {
    std::string log = helper.HelperLog();
    size_t n = 0;
    for (size_t at = log.find("拒绝未授权连接"); at != std::string::npos;
         at = log.find("拒绝未授权连接", at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(refusalLines(), 1u) << helper.HelperLog();
  std::this_thread::sleep_until(windowStart + 1100ms);
  EXPECT_EQ(pingAs(kStranger, kAllowed, helper.socketPath()), 1);
  EXPECT_TRUE(helper.WaitForLog("拒绝未授权连接：uid=61235 err=（上一时段另有 9 次）"))
      << helper.HelperLog();
  EXPECT_EQ(refusalLines(), 2u);

  EXPECT_EQ(pingAs(kAllowed, kStranger, helper.socketPath()), 0);
  EXPECT_EQ(helper.Call({{"cmd", "ping"}}).value("ok", false), true);  // root
}

}  // namespace
}  // namespace korvale::testhelper
