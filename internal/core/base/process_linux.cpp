// Children that end with their parent: fork, a parent-death signal, exec.
//
// The kernel sends the parent-death signal when the thread that forked the
// child ends, not the process; connection and worker threads come and go, so
// every such child is forked from one thread that is never left and ends only
// with the process.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <queue>
#include <thread>

#include "internal/core/base/process_platform.h"

namespace korvale {

namespace {

// The lasting thread: runs posted jobs one after the other, for ever.
class LastingThread {
 public:
  static LastingThread& instance() {
    // Never destroyed: the thread must outlive every other static. A forked
    // child has no copy of the thread, so it makes its own.
    static std::once_flag once;
    std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, [] { current = nullptr; }); });
    LastingThread* t = current.load();
    if (t == nullptr) {
      auto* made = new LastingThread();
      if (current.compare_exchange_strong(t, made)) return *made;
      // Another thread was first; this one's thread waits for ever, unused.
    }
    return *t;
  }
  void run(std::function<void()> job) {
    std::promise<void> done;
    auto finished = done.get_future();
    {
      std::lock_guard lock(m_);
      jobs_.push([&] {
        job();
        done.set_value();
      });
    }
    cv_.notify_one();
    finished.wait();
  }

 private:
  LastingThread() {
    std::thread([this] { loop(); }).detach();
  }
  [[noreturn]] void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop();
      }
      job();
    }
  }
  static inline std::atomic<LastingThread*> current{nullptr};
  std::mutex m_;  // guards jobs_; leaf lock
  std::condition_variable cv_;
  std::queue<std::function<void()>> jobs_;
};

// In the child, between fork and exec: async-signal-safe calls only. Reports
// the errno of what failed through `report` and ends.
[[noreturn]] void becomeChild(const ChildPlan& plan, pid_t parent, int report) {
  auto die = [report](int err) {
    (void)!::write(report, &err, sizeof err);
    ::_exit(127);
  };
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) ::sigaction(s, &dfl, nullptr);
  if (plan.ownGroup && ::setpgid(0, 0) != 0) die(errno);
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) die(errno);
  // The parent may have ended before the signal was armed.
  if (::getppid() != parent) ::_exit(127);
  if (plan.cwdFd >= 0 && ::fchdir(plan.cwdFd) != 0) die(errno);
  if (plan.cwdFd < 0 && plan.cwd != nullptr && ::chdir(plan.cwd) != 0) die(errno);
  // The report pipe moves just above the child's descriptors first, where no
  // copy below can land on it.
  if (::dup2(report, plan.count) < 0) die(errno);
  report = plan.count;
  (void)::fcntl(report, F_SETFD, FD_CLOEXEC);
  for (int target = 0; target < plan.count; ++target) {
    int fd = plan.sources[target];
    if (fd < 0) {
      fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
      if (fd < 0) die(errno);
    }
    if (fd != target && ::dup2(fd, target) < 0) die(errno);
  }
  ::close_range(static_cast<unsigned>(report) + 1, ~0U, 0);
  if (plan.exeTarget >= 0) {
    ::fexecve(plan.exeTarget, plan.argv, plan.envp);
  } else {
    ::execve(plan.path, plan.argv, plan.envp);
  }
  die(errno);
  ::_exit(127);
}

}  // namespace

bool parentDeathSignalAvailable() { return true; }

Result<pid_t> spawnEndingWithParent(const ChildPlan& plan) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Error(std::strerror(errno));
  pid_t pid = -1;
  int forkErr = 0;
  LastingThread::instance().run([&] {
    const pid_t parent = ::getpid();
    pid = ::fork();
    if (pid == 0) becomeChild(plan, parent, report[1]);
    if (pid < 0) forkErr = errno;
  });
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return Error(std::strerror(forkErr));
  }
  // The report pipe closes at the exec; anything read is the child's errno.
  int childErr = 0;
  ssize_t n;
  while ((n = ::read(report[0], &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return Error(std::strerror(childErr));
  }
  return pid;
}

}  // namespace korvale
