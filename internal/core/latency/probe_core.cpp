#include "internal/core/latency/probe_core.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>  // getentropy (macOS declares it only here)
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

#include "internal/core/base/text_util.h"
#include "internal/core/coreconfig/config.h"
#include "internal/core/link/clash_api.h"

extern char** environ;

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

Result<std::string> randomSecret() {
  unsigned char bytes[16];
  if (::getentropy(bytes, sizeof bytes) != 0) return Error(std::strerror(errno));
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 0xf]);
  }
  return out;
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
    std::string base = parent;
    if (base.empty()) {
      const char* tmp = std::getenv("TMPDIR");
      base = tmp && *tmp ? tmp : "/tmp";
    }
    std::string pattern = base + "/korvale-probe-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      return Error(fmt::format("无法创建测速目录：{}", std::strerror(errno)));
    }
    return RunDir(std::move(pattern));
  }
  RunDir(RunDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  ~RunDir() { Remove(); }
  std::string File(const char* name) const { return path_ + "/" + name; }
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

// `sing-box run -c CONFIG` in `dir`, output into `logPath`, with a minimal
// environment. The child starts with no blocked signals and the default
// actions for the ones it must obey, whatever the application's threads set.
Result<pid_t> spawnCore(const ProbeOptions& options, const RunDir& dir) {
  const std::string config = dir.File("config.json");
  const std::string log = dir.File("output.log");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args = {options.corePath, "run", "-c", config, "--disable-color"};
  std::vector<std::string> env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc =
      ::posix_spawn(&pid, options.corePath.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return Error(fmt::format("测速内核启动失败：{}", std::strerror(rc)));
  listCore(pid);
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
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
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
  if (options.corePath.empty() || ::access(options.corePath.c_str(), X_OK) != 0) {
    return Error("找不到代理内核：" + (options.corePath.empty() ? "sing-box" : options.corePath));
  }
  auto secret = randomSecret();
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
  // From here the core is ours: whatever happens, it is stopped on return
  // unless it is handed over.
  std::unique_ptr<ProbeCore> core(
      new ProbeCore(*pid, *port, std::move(secret).value(), nodes.size(), doc->skipped));
  if (Status up = waitReady(*pid, *port, core->secret_, *dir, options.readyLimit, cancel);
      !up.ok()) {
    return up.error();
  }
  // The core has read its configuration: the secret leaves the disk now.
  dir->Remove();
  return core;
}

ProbeCore::ProbeCore(pid_t pid, int64_t port, std::string secret, size_t nodes,
                     std::vector<size_t> skipped)
    : pid_(pid),
      port_(port),
      secret_(std::move(secret)),
      nodes_(nodes),
      skipped_(std::move(skipped)) {}

ProbeCore::~ProbeCore() { Stop(); }

void ProbeCore::Stop() {
  std::lock_guard lock(stopMu_);
  if (stopped_) return;
  stopped_ = true;
  endCore(pid_);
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
