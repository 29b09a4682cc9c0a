// The core supervisor: the methods of Server that start, watch and stop the
// sing-box process, and the clean-up after an earlier run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>

#include "internal/core/base/descriptors.h"
#include "internal/core/base/log.h"
#include "internal/core/base/process.h"
#include "internal/core/base/secret.h"
#include "internal/core/base/text_util.h"
#include "internal/core/coreconfig/config.h"
#include "internal/helper/core_process.h"
#include "internal/helper/files.h"
#include "internal/helper/logperm.h"
#include "internal/helper/loopback_http.h"
#include "internal/helper/owned_dir.h"
#include "internal/helper/server.h"
#include "internal/helper/tun_guard.h"

namespace korvale::helper {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes of core output that start adds to its error text, out of the up to kTailBytes (8192) a
// tailBuffer holds.
inline constexpr size_t kTailInError = 600;
// Names relative to the data directory, as OwnedDir takes them. configPath and pidPath must lead
// to the same files: start writes by name, while the core's arguments and the unlinks use the full
// path.
inline constexpr const char* kConfigName = "config.json";
inline constexpr const char* kPidName = "sing-box.pid";
inline constexpr const char* kCoreLogName = "sing-box.log";

// The whole environment of the core, in place of the helper's own. It is static because
// SpawnRequest keeps a pointer to it.
const std::vector<std::string>& coreEnvironment() {
  static const std::vector<std::string> env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
  return env;
}

// A descriptor closed when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// "bin/sing-box" of the checked data directory, opened for running: "bin"
// must be the helper's own directory, and the file (a link there is
// followed: only root can have placed it) a regular file of the helper's
// user that nobody else may write.
Result<int> openCore(const OwnedDir& data) {
  const Error missing("未找到 sing-box 内核，请重新安装网络组件");
  auto bin = data.OpenSubdir("bin");
  if (!bin.ok()) {
    return data.Exists("bin") ? Error("sing-box 内核不安全：" + bin.error().text()) : missing;
  }
  int fd = ::openat(bin->fd(), "sing-box", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return missing;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return missing;
  }
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ::close(fd);
    return Error("sing-box 内核不安全：" + bin->path() + "/sing-box（属主或权限不符）");
  }
  return fd;
}

}  // namespace

namespace {

// Holds the traffic block of a start that replaces a TUN core, and lifts it
// however the start ends: on success once the new core's routes are up, on
// failure at once (the answer tells the application the connection is gone).
class BlockDuringSwitch {
 public:
  BlockDuringSwitch(const HelperLayout& l, bool& held) : layout_(l), held_(held) {}
  ~BlockDuringSwitch() { lift(); }
  BlockDuringSwitch(const BlockDuringSwitch&) = delete;
  BlockDuringSwitch& operator=(const BlockDuringSwitch&) = delete;

  void block() {
    Status st = BlockTraffic(layout_);
    if (!st.ok()) {
      // Without the block the switch goes on: a short gap beats no switch.
      Logf("切换期间阻断流量失败：{}", st.error().text());
      LiftTrafficBlock(layout_);
      return;
    }
    held_ = true;
  }
  void lift() {
    if (!held_) return;
    LiftTrafficBlock(layout_);
    held_ = false;
  }

 private:
  const HelperLayout& layout_;
  bool& held_;
};

}  // namespace

HelperResponse Server::start(const Node& node, const std::vector<Node>* group,
                             const Settings& settings) {
  std::lock_guard op(op_);
  auto fail = [](std::string text) {
    HelperResponse r;
    r.Error = std::move(text);
    return r;
  };

  // Replacing a TUN core: its tunnel goes down before the new one is up, and
  // nothing may leave outside a tunnel meanwhile.
  BlockDuringSwitch guard(layout_, blockHeld_);
  bool replacingTUN = false;
  {
    std::lock_guard lock(mu_);
    replacingTUN = cmd_ && coreTUN_;
  }
  if (replacingTUN) guard.block();
  stopProcess(/*restore=*/false);
  cancelIdle();
  backupThisRun_ = false;

  auto secret = RandomSecret();
  if (!secret.ok()) return fail(secret.error().text());
  auto doc = group != nullptr ? BuildGroupConfig(*group, settings, rulesDir(layout_), *secret)
                              : BuildConfig(node, settings, rulesDir(layout_), *secret);
  if (!doc.ok()) return fail(doc.error().text());
  auto data = OwnedDir::Open(layout_.dataDir);
  if (!data.ok()) return fail("写入配置失败：" + data.error().text());
  Status written = data->ReplaceFile(kConfigName, *doc, 0600);
  if (!written.ok()) return fail("写入配置失败：" + written.error().text());

  // Everything the core gets comes from descriptors of the checked data
  // directory: nothing is looked up by path again between check and start.
  auto core = openCore(*data);
  if (!core.ok()) return fail(core.error().text());
  auto config = data->OpenOwnedFile(kConfigName);
  if (!config.ok()) return fail("写入配置失败：" + config.error().text());
  Descriptor exeFd(core.value()), configFd(config.value());

  auto logDir = FixLogDirectory(layout_);
  if (!logDir.ok()) return fail("打开内核日志失败：" + logDir.error().text());
  auto sharedLogDir = std::make_shared<const OwnedDir>(std::move(logDir).value());
  rotateLog(*sharedLogDir, kCoreLogName, layout_.logCap);
  auto logFd = FixLogPermissions(*sharedLogDir, kCoreLogName, layout_.adminGroup);
  if (!logFd.ok()) return fail("打开内核日志失败：" + logFd.error().text());
  auto logFile = std::make_shared<LogFile>(sharedLogDir, kCoreLogName, layout_.adminGroup,
                                           layout_.logCap, *logFd);
  auto tail = std::make_shared<tailBuffer>();

  int out[2];
  if (!makePipe(out)) {
    int err = errno;
    logFile->close();
    return fail(std::string("启动内核失败：") + std::strerror(err));
  }
  SpawnRequest request;
  request.path = binPath(layout_);
  request.exeFd = exeFd.get();
  // Descriptor 3 is the configuration; 4 is the output pipe's reading end,
  // which the core only holds: while the core runs the pipe keeps a reader,
  // so a helper that dies cannot make the core's next log line a broken pipe
  // (SIGPIPE would end it without its clean-up of routes and rules).
  request.passFds = {configFd.get(), out[0]};
  request.args = {"run", "-c", "/dev/fd/3", "--disable-color"};
  request.env = &coreEnvironment();
  request.cwdFd = data->fd();
  request.stdoutFd = out[1];
  request.stderrFd = out[1];
  // In the helper's own process group, which launchd ends with the job, and
  // on Linux sent SIGTERM when the helper ends, however it ends.
  request.endWithParent = true;
  if (settings.UseTUN) PrepareTunRouting(layout_);
  auto pid = spawnProcess(request);
  ::close(out[1]);
  if (!pid.ok()) {
    ::close(out[0]);
    logFile->close();
    return fail("启动内核失败：" + pid.error().text());
  }
  auto proc = std::make_shared<CoreProcess>(*pid);
  auto done = std::make_shared<ExitSignal>();
  Logf("内核已启动：pid={} node={}", *pid, node.Name);
  // Without its record a core left by a crashed helper could not be ended by
  // the next one: no record, no core.
  Status recorded = data->ReplaceFile(kPidName, std::to_string(*pid), 0600);
  if (!recorded.ok()) {
    proc->signal(SIGKILL);
    ::close(out[0]);
    (void)proc->waitAndReap();
    logFile->close();
    if (settings.UseTUN) removeTunLeftoversLocked();
    Logf("无法记录内核进程：{}", recorded.error().text());
    return fail("无法记录内核进程：" + recorded.error().text());
  }

  int64_t watchersAtStart = 0;
  {
    std::lock_guard lock(mu_);
    cmd_ = proc;
    done_ = done;
    secret_ = *secret;
    logFile_ = logFile;
    tail_ = tail;
    coreTUN_ = settings.UseTUN;
    watchersAtStart = watchers_;
  }
  int readFd = out[0];
  try {
    std::thread([this, proc, done, logFile, readFd, tail] {
      reap(proc, done, logFile, readFd, tail);
    }).detach();
  } catch (const std::system_error& e) {
    // Without its reaper nobody would notice the core's end: it is ended here.
    proc->signal(SIGKILL);
    ::close(readFd);
    (void)proc->waitAndReap();
    done->fire();
    {
      std::lock_guard lock(mu_);
      if (cmd_ == proc) {
        cmd_.reset();
        done_.reset();
        secret_.clear();
        logFile_.reset();
      }
    }
    logFile->close();
    (void)data->Remove(kPidName);
    return fail(std::string("启动内核失败：") + e.what());
  }

  Status ready = waitClash(*done, *secret);
  if (!ready.ok()) {
    std::string tailText(TrimSpace(tail->String()));
    stopProcess(/*restore=*/false);
    if (tailText.empty()) return fail(ready.error().text());
    if (tailText.size() > kTailInError) tailText = tailText.substr(tailText.size() - kTailInError);
    return fail(ready.error().text() + "\n" + tailText);
  }
  if (settings.UseTUN && !WaitTunRoutes(layout_, layout_.clashWait)) {
    // A tunnel without its routes would leave traffic outside it.
    stopProcess(/*restore=*/false);
    return fail("等待 TUN 路由超时");
  }
  guard.lift();
  if (watchersAtStart == 0) scheduleIdleStop(layout_.idleAfterStart);
  HelperResponse r;
  r.OK = true;
  r.Protocol = kHelperProtocol;
  r.Version = kHelperVersion;
  r.PID = *pid;
  r.Secret = *secret;
  return r;
}

Status Server::waitClash(ExitSignal& done, const std::string& secret) {
  const auto deadline = Clock::now() + layout_.clashWait;
  // The first probe goes at once: a core that answers early is not kept
  // waiting for a period, and a refused connection costs next to nothing.
  for (;;) {
    // One GET of /version with the bearer secret; ready on status 200.
    if (LoopbackGetStatus(layout_.clashPort, "/version", secret, layout_.clashProbeTimeout) ==
        200) {
      return Status::Ok();
    }
    if (Clock::now() >= deadline) return Error("等待 Clash API 超时");
    if (done.waitFor(layout_.clashProbeEvery)) return Error("内核进程已退出");
  }
}

void Server::reap(const std::shared_ptr<CoreProcess>& proc, const std::shared_ptr<ExitSignal>& done,
                  const std::shared_ptr<LogFile>& logFile, int outFd,
                  const std::shared_ptr<tailBuffer>& tail) {
  // Copy the output (log first, then the tail) until the core closes it.
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(outFd, buf, sizeof buf);
    if (n > 0) {
      std::string_view chunk(buf, static_cast<size_t>(n));
      logFile->write(chunk);
      tail->Write(chunk);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(outFd);
  int status = proc->waitAndReap();
  done->fire();

  bool wasCurrent = false;
  bool wasTUN = false;
  {
    std::lock_guard lock(mu_);
    if (cmd_ == proc) {
      wasCurrent = true;
      wasTUN = coreTUN_;
      coreTUN_ = false;
      cmd_.reset();
      done_.reset();
      secret_.clear();
      tail_ = std::make_shared<tailBuffer>();
      if (logFile_ == logFile) logFile_.reset();
    }
  }
  logFile->close();
  if (!wasCurrent) return;

  std::string why = exitText(status);
  if (why.empty()) {
    LogLine("内核退出");
  } else {
    Logf("内核退出：{}", why);
  }
  (void)::unlink(pidPath(layout_).c_str());
  std::lock_guard op(op_);
  // A core that ended on its own (killed, crashed) did not clean up its
  // routing: that comes before anything else.
  if (wasTUN) removeTunLeftoversLocked();
  {
    std::lock_guard lock(mu_);
    proxyOn_ = false;
  }
  (void)restoreNowLocked();
}

void Server::removeTunLeftoversLocked() {
  RemoveTunLeftovers(layout_, blockHeld_ ? TrafficBlock::kKeep : TrafficBlock::kRemove);
}

void Server::stopProcess(bool restore) {
  std::shared_ptr<CoreProcess> proc;
  std::shared_ptr<ExitSignal> done;
  std::shared_ptr<LogFile> logFile;
  bool wasTUN = false;
  {
    std::lock_guard lock(mu_);
    wasTUN = cmd_ && coreTUN_;
    coreTUN_ = false;
    proc = std::move(cmd_);
    done = std::move(done_);
    logFile = std::move(logFile_);
    cmd_.reset();
    done_.reset();
    logFile_.reset();
    secret_.clear();
  }
  if (proc) {
    proc->signal(SIGTERM);
    if (done && !done->waitFor(layout_.termGrace)) {
      proc->signal(SIGKILL);
      (void)done->waitFor(layout_.killGrace);
    }
  }
  if (logFile) logFile->close();
  (void)::unlink(pidPath(layout_).c_str());
  // A core that ends cleanly removes its routing itself; one killed after
  // the grace period, or one that did not finish, leaves it.
  if (wasTUN) removeTunLeftoversLocked();
  if (restore) {
    {
      std::lock_guard lock(mu_);
      proxyOn_ = false;
    }
    Status st = restoreNowLocked();
    if (!st.ok()) Logf("恢复系统代理失败：{}", st.error().text());
  }
}

void Server::stopAll() {
  std::lock_guard op(op_);
  cancelIdle();
  stopProcess(/*restore=*/true);
}

void Server::recoverStale() {
  const std::string pidFile = pidPath(layout_);
  auto data = OwnedDir::Open(layout_.dataDir);
  // A pid file the helper did not write names nothing it should signal.
  auto text =
      data.ok() ? data->ReadOwnedFile(kPidName) : Result<std::optional<std::string>>(data.error());
  if (!text.ok() && pathExists(pidFile)) {
    Logf("忽略不可信的进程文件：{}", text.error().text());
    (void)::unlink(pidFile.c_str());
  }
  if (text.ok() && text->has_value()) {
    std::string digits(TrimSpace(**text));
    long long pid = 0;
    bool parsed = !digits.empty() && digits.size() < 19 &&
                  digits.find_first_not_of("0123456789") == std::string::npos;
    if (parsed) pid = std::stoll(digits);
    if (parsed && pid > 1 && pid != ::getpid() && matchesSingBox(static_cast<pid_t>(pid))) {
      Logf("清理残留内核进程：pid={}", pid);
      (void)::kill(static_cast<pid_t>(pid), SIGTERM);
      std::this_thread::sleep_for(layout_.staleGrace);
      (void)::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    (void)::unlink(pidFile.c_str());
  }
  // Whatever a TUN core of an earlier run, or that run's block, left. The
  // configuration stays until this clean-up, so it tells whether the last
  // core was a TUN core.
  auto lastConfig = data.ok() ? data->ReadOwnedFile(kConfigName)
                              : Result<std::optional<std::string>>(data.error());
  const bool lastWasTUN = lastConfig.ok() && lastConfig->has_value() &&
                          (*lastConfig)->find("\"tun-in\"") != std::string::npos;
  if (lastWasTUN || TrafficBlockMayBeHeld(layout_)) {
    RemoveTunLeftovers(layout_, TrafficBlock::kRemove);
  }
  if (backupExists(proxyTool())) {
    LogLine("检测到残留的系统代理设置，开始恢复");
    Status st = restoreNowLocked();
    if (!st.ok()) Logf("恢复系统代理失败：{}", st.error().text());
  }
  (void)::unlink(configPath(layout_).c_str());
}

// Asks ps for the command line, the empty title after "args=" suppressing the header, and looks
// for the full path of the core in it. A failed or timed-out ps counts as no match, so the process
// is left alone.
bool Server::matchesSingBox(pid_t pid) {
  SpawnRequest request;
  request.path = layout_.ps;
  request.args = {"-p", std::to_string(pid), "-o", "args="};
  request.group = ProcessGroup::kOwn;
  auto run = runProcess(request, ToolOutput::kStdout, RunLimits{.timeLimit = layout_.toolLimit});
  if (!run.ok() || !run->succeeded()) return false;
  return run->output.find(binPath(layout_)) != std::string::npos;
}

}  // namespace korvale::helper
