#include "internal/helper/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <future>
#include <system_error>

#include "internal/core/base/descriptors.h"
#include "internal/core/base/log.h"
#include "internal/core/base/process.h"
#include "internal/core/base/stop_token.h"
#include "internal/core/base/text_util.h"
#include "internal/helper/core_process.h"
#include "internal/helper/files.h"
#include "internal/helper/logperm.h"
#include "internal/helper/owned_dir.h"
#include "internal/helper/peer.h"

namespace korvale::helper {

namespace {

using Clock = std::chrono::steady_clock;

inline constexpr size_t kReadBuffer = 65536;
inline constexpr size_t kWatchChunk = 256;

int remainingMillis(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Waits until `fd` is ready for `events` or the deadline passes (nullopt: no
// deadline). False on time-out or error.
bool waitReady(int fd, short events, std::optional<Clock::time_point> deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int timeout = deadline ? remainingMillis(*deadline) : -1;
    if (deadline && timeout == 0) return false;
    int rc = ::poll(&p, 1, timeout);
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

// One line up to and including its line feed, through a 64 KiB buffer, never
// reading more than kMaxRequestBytes from the connection. nullopt when the
// connection ends, the limit is reached or the deadline passes first.
std::optional<std::string> readRequestLine(int fd, Clock::time_point deadline) {
  std::string line;
  std::string buf(kReadBuffer, '\0');
  size_t total = 0;
  while (total < kMaxRequestBytes) {
    size_t want = std::min(kReadBuffer, kMaxRequestBytes - total);
    ssize_t n = ::recv(fd, buf.data(), want, 0);
    if (n > 0) {
      total += static_cast<size_t>(n);
      std::string_view got(buf.data(), static_cast<size_t>(n));
      auto nl = got.find('\n');
      if (nl != std::string_view::npos) {
        line.append(got.substr(0, nl + 1));
        return line;
      }
      line.append(got);
      continue;
    }
    if (n == 0) return std::nullopt;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::nullopt;
    if (!waitReady(fd, POLLIN, deadline)) return std::nullopt;
  }
  return std::nullopt;
}

void writeAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    ssize_t n = sendNoSignal(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitReady(fd, POLLOUT, deadline)) {
      continue;
    }
    return;
  }
}

HelperResponse failure(std::string text) {
  HelperResponse r;
  r.OK = false;
  r.Error = std::move(text);
  return r;
}

HelperResponse okOnly() {
  HelperResponse r;
  r.OK = true;
  return r;
}

// Accepting fails for reasons that pass (a flood of connections using up the
// descriptors, a peer that left before it was accepted); those are retried
// instead of ending the daemon and leaving the core and the proxy unattended.
bool temporaryAcceptError(int err) {
  return err == EINTR || err == ECONNABORTED || err == EMFILE || err == ENFILE || err == ENOBUFS ||
         err == ENOMEM || err == EAGAIN || err == EPROTO;
}

}  // namespace

Result<std::unique_ptr<Server>> Server::NewServer(HelperLayout layout) {
  // Who may use the helper is root's word alone: the file must be one root
  // wrote, in a directory nobody else can write.
  auto data = OwnedDir::Open(layout.dataDir);
  if (!data.ok()) return Error("读取授权用户失败：" + data.error().text());
  auto text = data->ReadOwnedFile("allowed-uid");
  if (!text.ok()) return Error("读取授权用户失败：" + text.error().text());
  if (!text->has_value()) {
    return Error("读取授权用户失败：open " + allowedUIDPath(layout) + ": " + std::strerror(ENOENT));
  }
  std::string digits(TrimSpace(**text));
  uint32_t uid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
  bool allDigits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
  if (!allDigits || ec != std::errc() || end != digits.data() + digits.size()) {
    return Error("授权用户无效：\"" + digits + "\" is not an unsigned 32-bit decimal number");
  }
  return std::unique_ptr<Server>(new Server(std::move(layout), uid));
}

Server::Server(HelperLayout layout, uint32_t allowedUID)
    : layout_(std::move(layout)),
      refusals_(layout_.refusalWindow),
      allowedUID_(allowedUID),
      tail_(std::make_shared<tailBuffer>()) {
  idleThread_ = JoiningThread([this](StopToken st) { idleLoop(st); });
  proxyThread_ = JoiningThread([this](StopToken st) { proxyWatchLoop(st); });
}

Server::~Server() {
  idleThread_.request_stop();
  idleCv_.notify_all();
  proxyThread_.request_stop();
  proxyCv_.notify_all();
}

Status Server::Serve() {
  // The data directories are created when missing; one found there must be
  // ours already (the install script makes sure of that): a directory others
  // can write may hold anything, an executable for the core included.
  for (const auto& dir : {layout_.dataDir, binDir(layout_), rulesDir(layout_)}) {
    if (!pathExists(dir)) {
      auto made = OwnedDir::Prepare(dir, Ownership{std::nullopt, 0755});
      if (!made.ok()) return made.error();
    }
    auto checked = OwnedDir::Open(dir);
    if (!checked.ok()) {
      Logf("拒绝使用目录：{}", checked.error().text());
      return checked.error();
    }
  }
  auto logDir = FixLogDirectory(layout_);
  if (!logDir.ok()) Logf("拒绝使用目录：{}", logDir.error().text());

  auto lfd = listenControlSocket();
  if (!lfd.ok()) return lfd.error();
  Logf("网络组件已启动：socket={} allowedUID={}", socketPath(layout_), allowedUID_);
  // The clean-up after an earlier run may wait on networksetup for a long
  // time; the socket already answers pings meanwhile, and every command that
  // changes the system waits for it on op_.
  startRecovery();
  return acceptLoop(*lfd);
}

Result<int> Server::listenControlSocket() {
  const std::string path = socketPath(layout_);
  (void)::unlink(path.c_str());
  int lfd = makeUnixSocket();
  if (lfd < 0) return Error(std::string("监听控制套接字失败：") + std::strerror(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    ::close(lfd);
    return Error("监听控制套接字失败：socket path too long: " + path);
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(lfd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(lfd);
    return Error(std::string("监听控制套接字失败：") + std::strerror(err));
  }
  if (::chmod(path.c_str(), 0666) != 0) {
    int err = errno;
    ::close(lfd);
    return Error("chmod " + path + ": " + std::strerror(err));
  }
  return lfd;
}

void Server::startRecovery() {
  recovering_ = true;
  std::promise<void> holding;
  auto held = holding.get_future();
  try {
    std::thread([this, holding = std::move(holding)]() mutable {
      std::lock_guard op(op_);
      holding.set_value();
      recoverStale();
      recovering_ = false;
    }).detach();
    held.wait();  // no command is served before the clean-up holds op_
  } catch (const std::system_error&) {
    std::lock_guard op(op_);
    recoverStale();
    recovering_ = false;
  }
}

Status Server::acceptLoop(int lfd) {
  Millis backoff{0};
  bool full = false;
  for (;;) {
    int fd = acceptConnection(lfd);
    if (fd < 0) {
      int err = errno;
      if (temporaryAcceptError(err)) {
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          std::this_thread::sleep_for(Millis(50));
        }
        continue;
      }
      ::close(lfd);
      return Error(std::string("accept: ") + std::strerror(err));
    }
    // Strangers are refused here, before they cost a thread or a place.
    if (!authorised(fd)) {
      ::close(fd);
      continue;
    }
    if (connections_.load() >= layout_.maxConnections) {
      if (!full) Logf("连接数已达上限 {}，新连接被关闭", layout_.maxConnections);
      full = true;
      ::close(fd);
      continue;
    }
    full = false;
    ++connections_;
    try {
      std::thread([this, fd] {
        handle(fd);
        ::close(fd);
        --connections_;
      }).detach();
      backoff = Millis(0);
    } catch (const std::system_error& e) {
      // No thread to be had (the system's limit on tasks): this connection
      // is closed, and accepting pauses a little longer each time.
      --connections_;
      ::close(fd);
      backoff = std::min(Millis(1000), backoff == Millis(0) ? Millis(20) : backoff * 2);
      Logf("无法为新连接创建线程：{}", e.what());
      std::this_thread::sleep_for(backoff);
    }
  }
}

bool Server::authorised(int fd) {
  auto uid = peerUID(fd);
  if (uid.ok() && (*uid == allowedUID_ || *uid == 0)) return true;
  refusals_.Refused(uid.ok() ? *uid : 0u, uid.ok() ? std::string() : uid.error().text());
  return false;
}

void Server::Shutdown() {
  stopAll();
  (void)::unlink(socketPath(layout_).c_str());
}

void Server::handle(int fd) {
  auto deadline = Clock::now() + layout_.readDeadline;
  auto line = readRequestLine(fd, deadline);
  if (!line) return;
  auto req = DecodeHelperRequest(*line);
  if (!req.ok()) {
    respond(fd, failure("请求格式错误"));
    return;
  }
  const Route* route = req->Cmd ? routeOf(*req->Cmd) : nullptr;
  if (route == nullptr) {
    respond(fd, failure("未知命令"));
    return;
  }
  const HelperResponse answer = (this->*route->answer)(*req);
  respond(fd, answer);
  if (route->holdsConnection && answer.OK) watchConn(fd);
}

void Server::respond(int fd, const HelperResponse& r) {
  std::string text = EncodeHelperResponse(r);
  if (text.empty()) return;
  text.push_back('\n');
  writeAll(fd, text, Clock::now() + layout_.writeDeadline);
}

// One entry per command of the protocol.
const Server::Route Server::kRoutes[] = {
    {HelperCommand::kPing, &Server::ping, false},
    {HelperCommand::kStart, &Server::startCommand, false},
    {HelperCommand::kStop, &Server::stopCommand, false},
    {HelperCommand::kProxyOn, &Server::proxyOnCommand, false},
    {HelperCommand::kProxyOff, &Server::proxyOffCommand, false},
    {HelperCommand::kWatch, &Server::watchCommand, true},
};
const Server::Route* Server::routeOf(HelperCommand cmd) {
  static_assert(std::size(kRoutes) == std::size(kHelperCommands),
                "every command of the protocol has its route");
  for (const Route& r : kRoutes) {
    if (r.command == cmd) return &r;
  }
  return nullptr;
}

HelperResponse Server::stopCommand(const HelperRequest&) {
  stopAll();
  // A restore that did not finish within its budget is retried on a timer;
  // the answer says so, so that the application can tell the user.
  HelperResponse r = okOnly();
  r.ProxyBackup = backupExists(proxyTool());
  return r;
}

HelperResponse Server::startCommand(const HelperRequest& req) {
  if (!req.Settings || (!req.Node && !req.Group)) return failure("缺少节点或设置");
  // A group's start also names its first node, so that a helper without
  // groups still connects; this one uses the group.
  return start(req.Node.value_or(Node{}), req.Group ? &*req.Group : nullptr, *req.Settings);
}

HelperResponse Server::proxyOnCommand(const HelperRequest&) {
  std::lock_guard op(op_);
  // A proxy pointing at no core leaves the user offline; a "stop" that
  // overtook the start leaves exactly that.
  if (!coreRunning()) return failure("代理内核未运行，未设置系统代理");
  Status st = switchProxyOnLocked();
  return st.ok() ? okOnly() : failure(st.error().text());
}

HelperResponse Server::proxyOffCommand(const HelperRequest&) {
  // Sent on the word of a ping that saw the backup of an earlier run while
  // the start-up clean-up was restoring it: with the backup gone by now,
  // switching the proxies off would throw away the settings just restored.
  const bool duringRecovery = recovering_.load();
  std::lock_guard op(op_);
  if (duringRecovery && !backupExists(proxyTool())) return okOnly();
  {
    std::lock_guard lock(mu_);
    proxyOn_ = false;
  }
  Status st = backupExists(proxyTool()) ? restoreNowLocked() : switchProxyOffLocked();
  return st.ok() ? okOnly() : failure(st.error().text());
}

// Accepted at once; the connection is then held by watchConn.
HelperResponse Server::watchCommand(const HelperRequest&) { return okOnly(); }

bool Server::coreRunning() {
  std::lock_guard lock(mu_);
  return cmd_ != nullptr;
}

HelperResponse Server::ping(const HelperRequest&) {
  HelperResponse r = okOnly();
  {
    std::lock_guard lock(mu_);
    r.Running = cmd_ != nullptr;
    r.PID = cmd_ ? cmd_->pid() : 0;
  }
  r.ProxyBackup = backupExists(proxyTool());
  r.Protocol = kHelperProtocol;
  r.Version = kHelperVersion;
  return r;
}

void Server::watchConn(int fd) {
  {
    std::lock_guard lock(mu_);
    ++watchers_;
    cancelIdleLocked();
  }
  char buf[kWatchChunk];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) continue;
    if (n == 0) break;
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitReady(fd, POLLIN, std::nullopt)) continue;
    break;
  }
  bool lastLeft = false;
  bool running = false;
  {
    std::lock_guard lock(mu_);
    int64_t before = watchers_--;
    lastLeft = before == 1;
    running = cmd_ != nullptr;
  }
  // A backup without a core is a switch-on whose core went away: restore it
  // too, so that no proxy is left pointing at a dead port.
  if (lastLeft && (running || backupExists(proxyTool()))) {
    LogLine("界面已退出，准备停止内核并恢复系统代理");
    scheduleIdleStop(layout_.idleAfterWatcher);
  }
}

void Server::scheduleIdleStop(Millis delay) {
  {
    std::lock_guard lock(mu_);
    cancelIdleLocked();
    idleAt_ = Clock::now() + delay;
  }
  idleCv_.notify_all();
}

void Server::cancelIdle() {
  std::lock_guard lock(mu_);
  cancelIdleLocked();
}

void Server::cancelIdleLocked() {
  // The timer task re-reads idleAt_ whenever it wakes; a check that has
  // already fired (idleAt_ taken) is unaffected.
  idleAt_.reset();
  idleCv_.notify_all();
}

void Server::idleLoop(StopToken stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (!idleAt_) {
      idleCv_.wait(lock, stop, [&] { return idleAt_.has_value(); });
      continue;
    }
    auto at = *idleAt_;
    if (Clock::now() < at) {
      idleCv_.wait_until(lock, stop, at, [&] { return !idleAt_ || *idleAt_ != at; });
      continue;
    }
    // Fired: the idle check.
    idleAt_.reset();
    bool running = cmd_ != nullptr;
    int64_t watching = watchers_;
    lock.unlock();
    if (watching == 0 && running) {
      LogLine("无界面连接，自动停止内核");
      stopAll();
    } else if (watching == 0 && backupExists(proxyTool())) {
      LogLine("无界面连接，恢复系统代理");
      stopAll();
    }
    lock.lock();
  }
}

}  // namespace korvale::helper
