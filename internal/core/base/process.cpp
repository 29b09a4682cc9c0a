#include "internal/core/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "internal/core/base/descriptors.h"
#include "internal/core/base/process_platform.h"
#include "internal/core/base/text_util.h"

extern char** environ;

namespace korvale {

namespace {

std::string sysText(int err) { return std::strerror(err); }

class SpawnAttr {
 public:
  explicit SpawnAttr(ProcessGroup group) {
    posix_spawnattr_init(&attr_);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr_, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    int flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extraSpawnFlags();
    if (group == ProcessGroup::kOwn) {
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawnattr_setpgroup(&attr_, 0);
    }
    posix_spawnattr_setflags(&attr_, static_cast<short>(flags));
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

void addHanded(posix_spawn_file_actions_t* fa, int fd, int target) {
  // dup2 clears close-on-exec on the child's copy only.
  if (fd >= 0) {
    posix_spawn_file_actions_adddup2(fa, fd, target);
  } else {
    posix_spawn_file_actions_addopen(fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
  }
}

// What the child's descriptors 0, 1, 2, 3... are to be, as close-on-exec
// copies numbered above all of them: copying one onto its place in the child
// can then never overwrite another still to be copied. Closed when it goes.
class HandedDescriptors {
 public:
  explicit HandedDescriptors(const SpawnRequest& r) {
    std::vector<int> wanted = {-1, r.stdoutFd, r.stderrFd};
    wanted.insert(wanted.end(), r.passFds.begin(), r.passFds.end());
    if (r.exeFd >= 0) {
      exeTarget_ = static_cast<int>(wanted.size());
      wanted.push_back(r.exeFd);
    }
    const int above = static_cast<int>(wanted.size()) + 1;
    for (int fd : wanted) sources_.push_back(fd < 0 ? -1 : copy(fd, above));
    if (r.cwdFd >= 0) cwdFd_ = copy(r.cwdFd, above);
  }
  ~HandedDescriptors() {
    for (int fd : sources_) {
      if (fd >= 0) ::close(fd);
    }
    if (cwdFd_ >= 0) ::close(cwdFd_);
  }
  HandedDescriptors(const HandedDescriptors&) = delete;
  HandedDescriptors& operator=(const HandedDescriptors&) = delete;
  bool ok() const { return error_ == 0; }
  int error() const { return error_; }
  const std::vector<int>& sources() const { return sources_; }
  int exeTarget() const { return exeTarget_; }
  int cwdFd() const { return cwdFd_; }

 private:
  int copy(int fd, int above) {
    int c = ::fcntl(fd, F_DUPFD_CLOEXEC, above);
    if (c < 0 && error_ == 0) error_ = errno;
    return c;
  }
  std::vector<int> sources_;
  int exeTarget_ = -1;
  int cwdFd_ = -1;
  int error_ = 0;
};

// Reads what `fd` (non-blocking) has now into `out`, keeping at most `cap`
// bytes. True at the end of the stream (or a read error, which ends it too).
bool drainInto(int fd, std::string& out, size_t cap) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      const size_t room = cap > out.size() ? cap - out.size() : 0;
      out.append(buf, std::min(room, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }
}

void killChild(pid_t pid, ProcessGroup group) {
  if (group == ProcessGroup::kOwn) ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

}  // namespace

Result<pid_t> spawnProcess(const SpawnRequest& request) {
  HandedDescriptors fds(request);
  if (!fds.ok()) return Error(sysText(fds.error()));
  std::vector<char*> argv;
  argv.reserve(request.args.size() + 2);
  argv.push_back(const_cast<char*>(request.path.c_str()));
  for (const auto& a : request.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** env = environ;
  if (request.env != nullptr) {
    for (const auto& e : *request.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }
  // The /dev/fd form names the child's own descriptor, resolved in the child.
  const std::string exec =
      fds.exeTarget() >= 0 ? "/dev/fd/" + std::to_string(fds.exeTarget()) : request.path;

  if (request.endWithParent && parentDeathSignalAvailable()) {
    ChildPlan plan;
    plan.path = exec.c_str();
    plan.exeTarget = fds.exeTarget();
    plan.argv = argv.data();
    plan.envp = env;
    plan.sources = fds.sources().data();
    plan.count = static_cast<int>(fds.sources().size());
    plan.cwdFd = fds.cwdFd();
    plan.cwd = request.cwd.empty() ? nullptr : request.cwd.c_str();
    plan.ownGroup = request.group == ProcessGroup::kOwn;
    return spawnEndingWithParent(plan);
  }

  FileActions fa;
  if (fds.cwdFd() >= 0) {
    int rc = posix_spawn_file_actions_addfchdir_np(fa.get(), fds.cwdFd());
    if (rc != 0) return Error(sysText(rc));
  } else if (!request.cwd.empty()) {
    int rc = posix_spawn_file_actions_addchdir_np(fa.get(), request.cwd.c_str());
    if (rc != 0) return Error(sysText(rc));
  }
  const auto& sources = fds.sources();
  for (size_t target = 0; target < sources.size(); ++target) {
    addHanded(fa.get(), sources[target], static_cast<int>(target));
  }
  addCloseTheRest(fa.get(), static_cast<int>(sources.size()));
  SpawnAttr attr(request.group);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exec.c_str(), fa.get(), attr.get(), argv.data(), env);
  if (rc != 0) return Error(sysText(rc));
  return pid;
}

int waitChild(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return st;
}

std::string exitText(int st) {
  if (WIFEXITED(st)) {
    if (WEXITSTATUS(st) == 0) return "";
    return "exit status " + std::to_string(WEXITSTATUS(st));
  }
  if (WIFSIGNALED(st)) {
    std::string name = ::strsignal(WTERMSIG(st));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(name[0]));
    return "signal: " + name;
  }
  return "unknown exit";
}

bool ToolRun::succeeded() const {
  return !timedOut && WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0;
}

std::string ToolRun::failureText() const {
  if (timedOut) return "运行超时，已被终止";
  std::string t(TrimSpace(output));
  if (!t.empty()) return t;
  std::string e = exitText(waitStatus);
  return e.empty() ? "exit status 0" : e;
}

Result<ToolRun> runProcess(SpawnRequest request, ToolOutput which, const RunLimits& limits) {
  int fds[2] = {-1, -1};
  request.stdoutFd = request.stderrFd = -1;
  if (which != ToolOutput::kNone) {
    if (!makePipe(fds)) return Error(sysText(errno));
    request.stdoutFd = fds[1];
    if (which == ToolOutput::kCombined) request.stderrFd = fds[1];
  }
  auto pid = spawnProcess(request);
  if (fds[1] >= 0) ::close(fds[1]);
  int out = fds[0];
  if (!pid.ok()) {
    if (out >= 0) ::close(out);
    return pid.error();
  }
  if (out >= 0) ::fcntl(out, F_SETFL, ::fcntl(out, F_GETFL) | O_NONBLOCK);

  using Clock = std::chrono::steady_clock;
  const bool limited = limits.timeLimit.count() > 0;
  const auto deadline = Clock::now() + limits.timeLimit;
  ToolRun run;
  std::chrono::milliseconds idleStep{1};  // after the output has closed
  for (;;) {
    int st = 0;
    const pid_t done = ::waitpid(*pid, &st, WNOHANG);
    if (done == *pid) {
      if (out >= 0) drainInto(out, run.output, limits.outputCap);  // written before it ended
      run.waitStatus = st;
      break;
    }
    if (done < 0 && errno != EINTR) {
      if (out >= 0) ::close(out);
      return Error("无法等待子进程结束");
    }
    const auto now = Clock::now();
    if (limited && now >= deadline) {
      killChild(*pid, request.group);
      run.waitStatus = waitChild(*pid);
      if (out >= 0) drainInto(out, run.output, limits.outputCap);
      run.timedOut = true;
      break;
    }
    auto step = std::chrono::milliseconds(100);
    if (limited) {
      step = std::min(step, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    }
    if (out >= 0) {
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(step.count())) > 0 &&
          drainInto(out, run.output, limits.outputCap)) {
        ::close(out);
        out = -1;
      }
    } else if (!limited) {
      run.waitStatus = waitChild(*pid);
      if (run.waitStatus == -1) return Error("无法等待子进程结束");
      break;
    } else {
      // The output has closed but the child still runs: short steps first,
      // since most children exit right after closing their output.
      std::this_thread::sleep_for(std::min(step, idleStep));
      idleStep = std::min(idleStep * 2, std::chrono::milliseconds(20));
    }
  }
  if (out >= 0) ::close(out);
  return run;
}

Result<ToolRun> runTool(const std::string& path, const std::vector<std::string>& args,
                        ToolOutput which, const RunLimits& limits) {
  SpawnRequest request;
  request.path = path;
  request.args = args;
  return runProcess(std::move(request), which, limits);
}

}  // namespace korvale
