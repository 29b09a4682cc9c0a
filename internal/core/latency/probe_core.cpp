#include "internal/core/latency/probe_core.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "internal/core/base/process.h"
#include "internal/core/base/secret.h"
#include "internal/core/base/text_util.h"
#include "internal/core/coreconfig/config.h"
#include "internal/core/link/clash_api.h"

namespace korvale {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kReadyPoll{50};
constexpr milliseconds kApiTimeout{1000};
constexpr milliseconds kTermGrace{1000};
constexpr size_t kOutputInError = 600;

// The process-wide list of probe cores alive, for KillProbeCores. Slots hold
// a pid or 0; a core is listed before anything can fail it and delisted only
// once it has exited and before it is reaped, so its pid cannot be reused
// while listed.
std::array<std::atomic<pid_t>, 64> liveCores{};

constexpr const char* kPrivatePrefix = "korvale-probe-";

void listCore(pid_t pid) {
  for (auto& slot : liveCores) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, pid)) return;
  }
  // More than 64 at once: this one is only stopped the ordinary way.
}

void delistCore(pid_t pid) {
  for (auto& slot : liveCores) {
    pid_t mine = pid;
    if (slot.compare_exchange_strong(mine, 0)) return;
  }
}

// A loopback port nobody listens on right now. The core binds it a moment
// later; should another program take it in between, the core exits with its
// own complaint and the start fails with it.
Result<int64_t> freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return Error(std::strerror(errno));
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  const int err = errno;
  ::close(fd);
  if (!ok) return Error(std::strerror(err));
  return static_cast<int64_t>(ntohs(a.sin_port));
}

// The private directory of one start: made 0700 by mkdtemp, emptied and
// removed when this object goes.
class RunDir {
 public:
  static Result<RunDir> Make(const std::string& parent) {
    std::string pattern = ProbeBaseDir(parent) + "/" + kPrivatePrefix + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      return Error(fmt::format("无法创建测速目录：{}", std::strerror(errno)));
    }
    return RunDir(std::move(pattern));
  }
  RunDir(RunDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  ~RunDir() { Remove(); }
  std::string File(const char* name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }
  void Remove() {
    if (path_.empty()) return;
    for (const char* f : {"config.json", "output.log"}) ::unlink(File(f).c_str());
    ::rmdir(path_.c_str());
    path_.clear();
  }

 private:
  explicit RunDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Writes `text` to a new file readable by the user alone.
Status writePrivate(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error(fmt::format("无法写入测速配置：{}", std::strerror(errno)));
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      return Error(fmt::format("无法写入测速配置：{}", std::strerror(err)));
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return Status::Ok();
}

std::string readTail(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  std::string trimmed(TrimSpace(out));
  if (trimmed.size() > kOutputInError) trimmed = trimmed.substr(trimmed.size() - kOutputInError);
  return trimmed;
}

// `sing-box run -c CONFIG` in `dir`, output into the private "output.log",
// with a minimal environment, in a group of its own, ended with the
// application however that ends (and recorded for the next start, where no
// parent-death signal exists).
Result<pid_t> spawnCore(const ProbeOptions& options, const RunDir& dir) {
  const std::string log = dir.File("output.log");
  const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (logFd < 0) return Error(fmt::format("测速内核启动失败：{}", std::strerror(errno)));
  static const std::vector<std::string> env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
  SpawnRequest request;
  request.path = options.corePath;
  request.args = {"run", "-c", dir.File("config.json"), "--disable-color"};
  request.env = &env;
  request.stdoutFd = logFd;
  request.stderrFd = logFd;
  request.group = ProcessGroup::kOwn;
  request.endWithParent = true;
  auto pid = spawnProcess(request);
  ::close(logFd);
  if (!pid.ok()) return Error("测速内核启动失败：" + pid.error().text());
  listCore(*pid);
  return pid;
}

// True once `pid` has exited; it is not reaped, so its pid stays ours.
bool hasExited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno != EINTR;  // ECHILD: gone already
  }
  return info.si_pid == pid;
}

void reap(pid_t pid) {
  delistCore(pid);
  (void)waitChild(pid);
}

// SIGTERM, up to kTermGrace to exit, then SIGKILL; reaped either way.
void endCore(pid_t pid) {
  ::kill(pid, SIGTERM);
  const auto deadline = Clock::now() + kTermGrace;
  while (!hasExited(pid) && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  if (!hasExited(pid)) ::kill(pid, SIGKILL);
  reap(pid);
}

bool sleepFor(const StopToken& cancel, milliseconds d) {
  const auto until = Clock::now() + d;
  while (Clock::now() < until) {
    if (cancel.stop_requested()) return false;
    std::this_thread::sleep_for(std::min(milliseconds(10), d));
  }
  return !cancel.stop_requested();
}

// Polls "/version" until the core answers, exits, or time runs out.
Status waitReady(pid_t pid, int64_t port, const std::string& secret, const RunDir& dir,
                 milliseconds limit, const StopToken& cancel) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (hasExited(pid)) {
      std::string said = readTail(dir.File("output.log"));
      return Error("测速内核启动失败：" + (said.empty() ? std::string("内核进程已退出") : said));
    }
    auto reply = ClashGet(port, "/version", secret, kApiTimeout, 4096, cancel);
    if (reply.ok() && reply->Status == 200) return Status::Ok();
    if (cancel.stop_requested()) return Error("测速已取消", ErrorKind::kCanceled);
    if (Clock::now() >= deadline) return Error("测速内核启动失败：等待 Clash API 超时");
    if (!sleepFor(cancel, kReadyPoll)) return Error("测速已取消", ErrorKind::kCanceled);
  }
}

}  // namespace

Result<std::unique_ptr<ProbeCore>> ProbeCore::Start(const std::vector<Node>& nodes,
                                                    const Settings& settings,
                                                    const ProbeOptions& options, StopToken cancel) {
  EndLeftoverProbeCores(options.runDir);
  if (options.corePath.empty() || ::access(options.corePath.c_str(), X_OK) != 0) {
    return Error("找不到代理内核：" + (options.corePath.empty() ? "sing-box" : options.corePath));
  }
  auto secret = RandomSecret();
  if (!secret.ok()) return secret.error();
  auto port = freeLoopbackPort();
  if (!port.ok()) return Error("测速内核启动失败：" + port.error().text());
  auto doc = BuildProbeConfig(nodes, settings, *port, *secret);
  if (!doc.ok()) return doc.error();

  auto dir = RunDir::Make(options.runDir);
  if (!dir.ok()) return dir.error();
  if (Status st = writePrivate(dir->File("config.json"), doc->text); !st.ok()) return st.error();
  auto pid = spawnCore(options, *dir);
  if (!pid.ok()) return pid.error();
  ProbeRecord record(ProbeBaseDir(options.runDir), *pid, dir->path());
  // From here the core is ours: whatever happens, it is stopped on return
  // unless it is handed over.
  std::unique_ptr<ProbeCore> core(new ProbeCore(*pid, *port, std::move(secret).value(),
                                                nodes.size(), doc->skipped, std::move(record)));
  if (Status up = waitReady(*pid, *port, core->secret_, *dir, options.readyLimit, cancel);
      !up.ok()) {
    return up.error();
  }
  // The core has read its configuration: the secret leaves the disk now.
  dir->Remove();
  return core;
}

ProbeCore::ProbeCore(pid_t pid, int64_t port, std::string secret, size_t nodes,
                     std::vector<size_t> skipped, ProbeRecord record)
    : pid_(pid),
      port_(port),
      secret_(std::move(secret)),
      nodes_(nodes),
      skipped_(std::move(skipped)),
      record_(std::move(record)) {}

ProbeCore::~ProbeCore() { Stop(); }

void ProbeCore::Stop() {
  std::lock_guard lock(stopMu_);
  if (stopped_) return;
  stopped_ = true;
  endCore(pid_);
  record_.Remove();
}

Result<int64_t> ProbeCore::Delay(size_t index, const std::string& url, milliseconds limit,
                                 StopToken cancel) {
  if (index >= nodes_) return Error("节点不存在");
  if (std::find(skipped_.begin(), skipped_.end(), index) != skipped_.end()) {
    return Error("节点缺少服务器地址或端口");
  }
  {
    std::lock_guard lock(stopMu_);
    if (stopped_) return Error("测速已停止", ErrorKind::kCanceled);
  }
  return ClashDelay(port_, secret_, ProbeTag(index), url, limit, std::move(cancel));
}

void KillProbeCores() {
  for (auto& slot : liveCores) {
    const pid_t pid = slot.load();
    if (pid > 0) ::kill(pid, SIGKILL);
  }
}

}  // namespace korvale
