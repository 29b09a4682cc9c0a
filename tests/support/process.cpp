#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "tests/support/netns.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace korvale::testkit {

namespace {

using Clock = std::chrono::steady_clock;

struct CArgs {
  std::vector<std::string> storage;
  std::vector<char*> ptrs;
  explicit CArgs(const std::vector<std::string>& v) : storage(v) {
    for (auto& s : storage) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
};

// Everything a child needs, prepared before fork so that the child only makes
// async-signal-safe calls.
struct ChildPlan {
  int netnsFd = -1;
  const char* workDir = nullptr;
  int stdoutFd = -1;  // both streams when stderrFd < 0
  int stderrFd = -1;
  char** argv = nullptr;
  char** envp = nullptr;
  pid_t parent = 0;
  int errPipe = -1;  // receives errno when anything before exec fails
};

[[noreturn]] void childFail(int errPipe) {
  int e = errno;
  (void)!::write(errPipe, &e, sizeof e);
  _exit(127);
}

[[noreturn]] void runChild(const ChildPlan& p) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != p.parent) _exit(127);
  ::setpgid(0, 0);  // own group: a Ctrl-C of the test run does not hit it twice
  if (p.netnsFd >= 0 && ::setns(p.netnsFd, CLONE_NEWNET) != 0) childFail(p.errPipe);
  if (p.workDir && ::chdir(p.workDir) != 0) childFail(p.errPipe);
  int devnull = ::open("/dev/null", O_RDWR);
  if (devnull < 0) childFail(p.errPipe);
  ::dup2(devnull, 0);
  int out = p.stdoutFd >= 0 ? p.stdoutFd : devnull;
  int err = p.stderrFd >= 0 ? p.stderrFd : out;
  if (::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) childFail(p.errPipe);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execvpe(p.argv[0], p.argv, p.envp);
  childFail(p.errPipe);
}

// Forks and execs; returns the pid once exec has succeeded (close-on-exec
// error pipe), or the reason it failed.
Result<pid_t> spawn(const std::vector<std::string>& argv, const NetNamespace* netns,
                    const std::string& workDir, const std::optional<std::vector<std::string>>& env,
                    int stdoutFd, int stderrFd) {
  if (argv.empty()) return Error("spawn: empty argument list");
  CArgs cargv(argv);
  std::vector<std::string> envStorage;
  if (env) {
    envStorage = *env;
  } else {
    for (char** e = environ; *e; ++e) envStorage.emplace_back(*e);
  }
  CArgs cenv(envStorage);
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return Error(std::string("pipe2: ") + std::strerror(errno));
  ChildPlan plan;
  plan.netnsFd = netns ? netns->fd() : -1;
  plan.workDir = workDir.empty() ? nullptr : workDir.c_str();
  plan.stdoutFd = stdoutFd;
  plan.stderrFd = stderrFd;
  plan.argv = cargv.ptrs.data();
  plan.envp = cenv.ptrs.data();
  plan.parent = ::getpid();
  plan.errPipe = pipefd[1];
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return Error(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) runChild(plan);
  ::close(pipefd[1]);
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(pipefd[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(pipefd[0]);
  if (n > 0) {
    ::waitpid(pid, nullptr, 0);
    return Error("cannot start " + argv[0] + ": " + std::strerror(childErr));
  }
  return pid;
}

}  // namespace

std::string JoinArgs(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

Result<std::unique_ptr<Process>> Process::Start(const ProcessOptions& options) {
  int logFd = -1;
  if (!options.logPath.empty()) {
    logFd = ::open(options.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (logFd < 0) return Error("open " + options.logPath + ": " + std::strerror(errno));
  }
  auto pid = spawn(options.argv, options.netns, options.workDir, options.env, logFd, -1);
  if (logFd >= 0) ::close(logFd);
  if (!pid.ok()) return pid.error();
  return std::unique_ptr<Process>(new Process(pid.value(), options.logPath));
}

Process::~Process() { Stop(); }

bool Process::Running() {
  if (status_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = st;
    return false;
  }
  return r == 0;
}

std::optional<int> Process::WaitExit(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (Running()) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

void Process::Stop(std::chrono::milliseconds grace) {
  if (!Running()) return;
  ::kill(pid_, SIGTERM);
  if (WaitExit(grace)) return;
  ::kill(pid_, SIGKILL);
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  status_ = st;
}

std::string Process::Output() const {
  if (logPath_.empty()) return "";
  auto text = ReadFile(logPath_);
  return text.ok() ? text.value() : "";
}

Result<CommandResult> RunCommand(const std::vector<std::string>& argv, const NetNamespace* netns,
                                 std::chrono::milliseconds limit) {
  return RunCommand(argv, CommandOptions{.netns = netns, .limit = limit});
}

Result<CommandResult> RunCommand(const std::vector<std::string>& argv,
                                 const CommandOptions& options) {
  const auto limit = options.limit;
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return Error(std::string("pipe2: ") + std::strerror(errno));
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return Error(std::string("pipe2: ") + std::strerror(errno));
  }
  auto pid = spawn(argv, options.netns, "", options.env, outPipe[1], errPipe[1]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (!pid.ok()) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return pid.error();
  }
  CommandResult result;
  auto deadline = Clock::now() + limit;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  bool overrun = false;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      overrun = true;
      break;
    }
    int r = ::poll(fds, 2, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  if (overrun) ::kill(pid.value(), SIGKILL);
  int st = 0;
  while (::waitpid(pid.value(), &st, 0) < 0 && errno == EINTR) {
  }
  if (overrun) {
    return Error(JoinArgs(argv) + ": still running after " + std::to_string(limit.count()) +
                 " ms\n" + result.out + result.err);
  }
  result.exitCode = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  result.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
  return result;
}

Status WaitForOutput(Process& process, std::string_view text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const std::string out = process.Output();
    if (out.find(text) != std::string::npos) return Status::Ok();
    if (!process.Running())
      return Error("the process exited before it wrote \"" + std::string(text) + "\":\n" + out);
    if (std::chrono::steady_clock::now() > deadline) {
      return Error("no \"" + std::string(text) + "\" within the limit:\n" + out);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace korvale::testkit
