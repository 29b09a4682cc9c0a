#include "internal/helper/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "internal/helper/descriptors.h"

extern char** environ;

namespace korvale::helper {

namespace {

std::string sysText(int err) { return std::strerror(err); }

class SpawnAttr {
 public:
  SpawnAttr() {
    posix_spawnattr_init(&attr_);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr_, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setflags(&attr_, static_cast<short>(POSIX_SPAWN_SETSIGMASK |
                                                        POSIX_SPAWN_SETSIGDEF | extraSpawnFlags()));
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

}  // namespace

Result<pid_t> spawnProcess(const SpawnRequest& request) {
  FileActions fa;
  posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  // dup2 onto 1 and 2 clears close-on-exec on the copies only.
  if (request.stdoutFd >= 0) {
    posix_spawn_file_actions_adddup2(fa.get(), request.stdoutFd, 1);
  } else {
    posix_spawn_file_actions_addopen(fa.get(), 1, "/dev/null", O_WRONLY, 0);
  }
  if (request.stderrFd >= 0) {
    posix_spawn_file_actions_adddup2(fa.get(), request.stderrFd, 2);
  } else {
    posix_spawn_file_actions_addopen(fa.get(), 2, "/dev/null", O_WRONLY, 0);
  }
  if (!request.cwd.empty()) {
    int rc = posix_spawn_file_actions_addchdir_np(fa.get(), request.cwd.c_str());
    if (rc != 0) return Error(sysText(rc));
  }
  addCloseTheRest(fa.get());
  SpawnAttr attr;

  std::vector<char*> argv;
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
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, request.path.c_str(), fa.get(), attr.get(), argv.data(), env);
  if (rc != 0) return Error(sysText(rc));
  return pid;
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

bool ToolRun::succeeded() const { return WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0; }

std::string ToolRun::failureText() const {
  std::string t = trimSpace(output);
  if (!t.empty()) return t;
  std::string e = exitText(waitStatus);
  return e.empty() ? "exit status 0" : e;
}

int waitChild(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return st;
}

Result<ToolRun> runTool(const std::string& path, const std::vector<std::string>& args,
                        ToolOutput which) {
  int fds[2];
  if (!makePipe(fds)) return Error(sysText(errno));
  SpawnRequest request;
  request.path = path;
  request.args = args;
  request.stdoutFd = fds[1];
  request.stderrFd = which == ToolOutput::kCombined ? fds[1] : -1;
  auto pid = spawnProcess(request);
  ::close(fds[1]);
  if (!pid.ok()) {
    ::close(fds[0]);
    return pid.error();
  }
  ToolRun run;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      run.output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  run.waitStatus = waitChild(*pid);
  if (run.waitStatus == -1) return Error("无法等待子进程结束");
  return run;
}

std::string trimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace korvale::helper
