// Installing and uninstalling the helper: the scripts in the resource
// directory run through osascript's "do shell script ... with administrator
// privileges", which shows the system's password prompt.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "app/app.h"
#include "internal/core/base/log.h"
#include "internal/core/base/text_util.h"

extern char** environ;

namespace korvale {
namespace {

constexpr const char* kInstallScript = "install-helper.sh";
constexpr const char* kUninstallScript = "uninstall-helper.sh";
constexpr const char* kUninstallLabel = "卸载";
constexpr const char* kCancelLabel = "取消";
constexpr size_t kMaxRunnerOutput = 1 << 20;  // enough for any script's complaint

QuestionDialog uninstallConfirmation() {
  QuestionDialog d;
  d.title = "卸载网络组件";
  d.message = "卸载后云梭将无法连接。需要管理员授权，确定继续吗？";
  d.buttons = {kUninstallLabel, kCancelLabel};
  d.defaultButton = kCancelLabel;
  d.cancelButton = kCancelLabel;
  return d;
}

struct RunResult {
  std::string output;  // standard output and error, as the runner wrote them
  bool started = false;
  bool timedOut = false;
  int waitStatus = 0;
  std::string startError;
};

void reap(pid_t pid, int& status) {
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// A pipe whose ends no other child inherits. macOS has no pipe2: the flag is
// set right after, which leaves a moment in which a spawn from another thread
// could inherit the ends; the runner's own reads stop when it ends anyway.
bool makeCloexecPipe(int fds[2]) {
#if defined(__APPLE__)
  if (::pipe(fds) != 0) return false;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
#else
  return ::pipe2(fds, O_CLOEXEC) == 0;
#endif
}

// Runs argv with both output streams on one pipe, in a process group of its
// own; after `limit` the whole group is killed. Stops reading as soon as the
// runner has ended, so a daemon started by a script that keeps the pipe open
// cannot hold us.
RunResult runCollecting(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  RunResult r;
  int fds[2];
  if (!makeCloexecPipe(fds)) {
    r.startError = std::strerror(errno);
    return r;
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    r.startError = std::strerror(rc);
    return r;
  }
  r.started = true;
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);

  auto drain = [&] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n > 0) {
        if (r.output.size() < kMaxRunnerOutput) r.output.append(buf, size_t(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n == 0;  // true at end of stream
    }
  };

  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool eof = false;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      drain();  // what the runner wrote before it ended
      r.waitStatus = status;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      reap(pid, r.waitStatus);
      drain();
      r.timedOut = true;
      break;
    }
    if (eof) {
      // Output closed but the runner still runs: wait for it in small steps.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, int(std::min<int64_t>(left.count(), 100)));
    if (ready > 0) eof = drain();
  }
  ::close(fds[0]);
  return r;
}

// The runner's own failure, for a runner that printed nothing.
std::string runnerFailureText(const RunResult& r) {
  if (r.timedOut) return "授权脚本超时，已被终止";
  if (WIFEXITED(r.waitStatus))
    return "授权脚本失败：退出状态 " + std::to_string(WEXITSTATUS(r.waitStatus));
  if (WIFSIGNALED(r.waitStatus))
    return "授权脚本被信号 " + std::to_string(WTERMSIG(r.waitStatus)) + " 终止";
  return "授权脚本失败";
}

}  // namespace

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

std::string appleScriptQuote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  out += "\"";
  return out;
}

AdminScriptOutcome App::runAdminScript(const std::string& script,
                                       const std::vector<std::string>& args) {
  const std::string path = (std::filesystem::path(options_.resourceDir) / script).string();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return {"", Error("安装脚本缺失：stat " + path + ": " + std::strerror(errno))};
  }
  std::string command = shellQuote(path);
  for (const auto& a : args) command += " " + shellQuote(a);
  const std::string appleScript =
      "do shell script " + appleScriptQuote(command) + " with administrator privileges";

  const RunResult run =
      runCollecting({options_.osascriptPath, "-e", appleScript}, options_.adminScriptLimit);
  if (!run.started) {
    return {"", Error("无法启动 " + options_.osascriptPath + "：" + run.startError)};
  }
  AdminScriptOutcome out{std::string(TrimSpace(run.output)), Status::Ok()};
  if (!run.timedOut && WIFEXITED(run.waitStatus) && WEXITSTATUS(run.waitStatus) == 0) return out;
  if (out.output.find("User canceled") != std::string::npos ||
      out.output.find("-128") != std::string::npos) {
    out.status = Error("已取消管理员授权", ErrorKind::kCanceled);
  } else {
    out.status = Error(out.output.empty() ? runnerFailureText(run) : out.output);
  }
  return out;
}

Status App::installHelper() {
  const AdminScriptOutcome run = runAdminScript(kInstallScript, {std::to_string(::getuid())});
  if (!run.status.ok()) {
    Logf("安装网络组件失败：{} output={}", run.status.error().text(), run.output);
    return run.status.error().wrap("安装网络组件失败：");
  }
  const auto deadline = std::chrono::steady_clock::now() + options_.helperReadyWait;
  for (;;) {
    if (helper_.Ping().ok()) {
      LogLine("网络组件已就绪");
      InvalidateHelperCache();
      emitState();
      return Status::Ok();
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(options_.helperReadyPause);
  }
  return Error("安装已完成，但网络组件未启动，请重启电脑后重试");
}

Status App::InstallHelper() {
  if (engine_->Running()) (void)Disconnect();
  if (Status st = installHelper(); !st.ok()) return fail(st.error().text());
  emitState();
  return Status::Ok();
}

Status App::UninstallHelper() {
  if (engine_->Running()) (void)Disconnect();
  if (Shell* ctx = context()) {
    auto answer = ctx->AskQuestion(uninstallConfirmation());
    if (!answer.ok()) return fail("无法显示确认提示：" + answer.error().text());
    if (*answer != kUninstallLabel) return fail("已取消卸载");
  }
  const AdminScriptOutcome run = runAdminScript(kUninstallScript, {});
  if (!run.status.ok()) return fail(run.status.error().text());
  LogLine("网络组件已卸载");
  InvalidateHelperCache();
  emitState();
  return Status::Ok();
}

}  // namespace korvale
