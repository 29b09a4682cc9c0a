#include "internal/core/link/helper_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "internal/core/base/stop_token.h"
#include "internal/core/link/helper_client_socket.h"

namespace korvale {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kCommFailure = "网络组件通信失败：";
constexpr const char* kRejected = "网络组件拒绝了请求";
constexpr const char* kWatchLost = "网络组件连接已断开";
// A helper answer is one short line; anything longer is not a helper.
constexpr size_t kMaxResponseBytes = 1024 * 1024;

// Owns one socket descriptor and closes it exactly once.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::string errnoText(int err) { return std::strerror(err); }

// A close-on-exec socket whose blocking connect waits at most `timeout`.
std::unique_ptr<Socket> openSocket(milliseconds timeout) {
  auto sock = std::make_unique<Socket>(helper_socket::Open());
  if (sock->fd() < 0) return nullptr;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(sock->fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return nullptr;
  return sock;
}

// Connects within `timeout`. A blocking connect on a Unix socket honours the
// send time-out, which bounds the wait for a helper whose backlog is full on
// Linux; XNU refuses such a connection at once instead, so there a refusal
// is retried for a short while before it reads as "not installed".
Result<std::unique_ptr<Socket>> dial(const std::string& path, milliseconds timeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return errNotInstalled;
  std::memcpy(addr.sun_path, path.data(), path.size());

  const Clock::time_point retryUntil =
      Clock::now() + std::min(timeout, helper_socket::RefusedRetryWindow());
  for (;;) {
    auto sock = openSocket(timeout);
    if (!sock) return errNotInstalled;
    int rc;
    do {
      rc = ::connect(sock->fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return sock;
    if (errno != ECONNREFUSED || Clock::now() >= retryUntil) return errNotInstalled;
    std::this_thread::sleep_for(milliseconds(20));  // a socket that failed to connect is spent
  }
}

// Milliseconds left until `deadline` for poll(2): -1 without a deadline, 0 once passed.
int pollTimeout(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

// Waits until `fd` is ready for `events`; `timeoutText` when the deadline
// passed, the reason when poll failed. Hang-up and errors count as ready: the
// following read or write reports them.
Status waitFor(int fd, short events, const std::optional<Clock::time_point>& deadline,
               const char* timeoutText) {
  for (;;) {
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, pollTimeout(deadline));
    if (rc > 0) return Status::Ok();
    if (rc == 0) return Error(timeoutText);
    if (errno != EINTR) return Error(errnoText(errno));
  }
}

Status writeAll(int fd, const std::string& data, const std::optional<Clock::time_point>& deadline) {
  size_t done = 0;
  while (done < data.size()) {
    if (Status s = waitFor(fd, POLLOUT, deadline, "发送请求超时"); !s.ok()) return s;
    ssize_t n = helper_socket::SendSome(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return Error(fmt::format("发送请求失败（{}）", errnoText(errno)));
    }
  }
  return Status::Ok();
}

// Where the first JSON value of `buf` ends (one past it), or 0 while it is
// still incomplete. An answer is an object; any other first character makes
// the whole buffer up to a line feed (or all of it) the value, for the
// decoder to refuse.
size_t firstValueEnd(const std::string& buf) {
  size_t i = 0;
  while (i < buf.size() && (buf[i] == ' ' || buf[i] == '\t' || buf[i] == '\r' || buf[i] == '\n')) {
    ++i;
  }
  if (i == buf.size()) return 0;
  if (buf[i] != '{' && buf[i] != '[') {
    size_t nl = buf.find('\n', i);
    return nl == std::string::npos ? 0 : nl;
  }
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (; i < buf.size(); ++i) {
    char c = buf[i];
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return 0;
}

// Reads one JSON value (a line feed after it is not needed) and decodes it.
// The texts are the inner part of "网络组件通信失败：%v".
Result<HelperResponse> readResponse(int fd, const std::optional<Clock::time_point>& deadline) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    if (size_t end = firstValueEnd(buf); end > 0) {
      return DecodeHelperResponse(std::string_view(buf).substr(0, end));
    }
    if (buf.size() > kMaxResponseBytes) return Error("应答过长");
    if (Status s = waitFor(fd, POLLIN, deadline, "等待应答超时"); !s.ok()) return s.error();
    ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      buf.append(chunk, static_cast<size_t>(n));
    } else if (n == 0) {
      bool blank = buf.find_first_not_of(" \t\r\n") == std::string::npos;
      if (blank) return Error("连接已关闭，未收到应答");
      // Whatever arrived is all there is: let the decoder judge it.
      return DecodeHelperResponse(buf);
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return Error(fmt::format("读取应答失败（{}）", errnoText(errno)));
    }
  }
}

HelperRequest makeRequest(HelperCommand cmd, const Node* node, const Settings* settings) {
  HelperRequest req;
  req.Cmd = cmd;
  if (node) req.Node = *node;
  if (settings) req.Settings = *settings;
  return req;
}

std::string requestLine(const HelperRequest& req) { return EncodeHelperRequest(req) + "\n"; }

Status notInstalledIsFine(const Result<HelperResponse>& r) {
  if (r.ok() || r.error().is(ErrorKind::kNotInstalled)) return Status::Ok();
  return r.error();
}

}  // namespace

Result<HelperResponse> HelperClient::call(HelperCommand cmd, const Node* node,
                                          const Settings* settings, milliseconds deadline) const {
  return call(makeRequest(cmd, node, settings), deadline);
}

Result<HelperResponse> HelperClient::call(const HelperRequest& req, milliseconds deadline) const {
  std::string line = requestLine(req);
  auto sock = dial(Path, options_.connectTimeout);
  if (!sock.ok()) return sock.error();
  int fd = (*sock)->fd();
  std::optional<Clock::time_point> until = Clock::now() + deadline;

  if (Status s = writeAll(fd, line, until); !s.ok()) return s.error().wrap(kCommFailure);
  auto resp = readResponse(fd, until);
  if (!resp.ok()) return resp.error().wrap(kCommFailure);
  if (resp->OK) return resp;
  if (resp->Error.empty()) resp->Error = kRejected;
  return Error(resp->Error);
}

Result<HelperResponse> HelperClient::Ping() const {
  auto resp = call(HelperCommand::kPing, nullptr, nullptr, options_.pingDeadline);
  if (!resp.ok()) return resp.error();
  if (resp->Protocol != kHelperProtocol) {
    return Error(fmt::format("网络组件版本不匹配（{}），请重新安装", resp->Protocol),
                 ErrorKind::kVersionMismatch);
  }
  return resp;
}

bool HelperClient::Available() const { return Ping().ok(); }

Result<HelperResponse> HelperClient::Start(const Node& node, const Settings& settings) const {
  return call(HelperCommand::kStart, &node, &settings, options_.startDeadline);
}

Result<HelperResponse> HelperClient::StartGroup(const std::vector<Node>& group,
                                                const Settings& settings) const {
  HelperRequest req = makeRequest(HelperCommand::kStart, &group.front(), &settings);
  req.Group = group;
  return call(req, options_.startDeadline);
}

Result<HelperResponse> HelperClient::Stop() const {
  auto r = call(HelperCommand::kStop, nullptr, nullptr, options_.stopDeadline);
  if (r.ok() || !r.error().is(ErrorKind::kNotInstalled)) return r;
  HelperResponse nothingRuns;
  nothingRuns.OK = true;
  return nothingRuns;
}

Status HelperClient::ProxyOn() const {
  auto r = call(HelperCommand::kProxyOn, nullptr, nullptr, options_.proxyDeadline);
  if (!r.ok()) return r.error();
  return Status::Ok();
}

Status HelperClient::ProxyOff() const {
  return notInstalledIsFine(
      call(HelperCommand::kProxyOff, nullptr, nullptr, options_.proxyDeadline));
}

Error HelperClient::Watch(StopToken cancel, std::optional<Clock::time_point> deadline) const {
  Error canceled("已取消", ErrorKind::kCanceled);  // not const: returned by move
  if (cancel.stop_requested()) return canceled;
  auto dialed = dial(Path, options_.connectTimeout);
  if (!dialed.ok()) return dialed.error();
  // Declared before the stop callback, so the callback is gone (and a running
  // one finished) before the socket is closed: the descriptor is closed once,
  // here, and never shut down after it may have been reused.
  std::unique_ptr<Socket> sock = std::move(*dialed);
  const int fd = sock->fd();
  // Cancellation only shuts the connection down: that ends a blocked poll or
  // read at once, and the helper sees the end of the stream.
  StopCallback onCancel(cancel, [fd] { ::shutdown(fd, SHUT_RDWR); });

  if (Status s =
          writeAll(fd, requestLine(makeRequest(HelperCommand::kWatch, nullptr, nullptr)), deadline);
      !s.ok()) {
    return cancel.stop_requested() ? canceled : s.error();
  }
  auto resp = readResponse(fd, deadline);
  if (!resp.ok()) return cancel.stop_requested() ? canceled : resp.error();
  if (!resp->OK) return Error(resp->Error);

  char discard[64];
  for (;;) {
    if (!waitFor(fd, POLLIN, deadline, "").ok()) break;
    ssize_t n = ::recv(fd, discard, sizeof discard, MSG_DONTWAIT);
    if (n == 0) break;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
  }
  if (cancel.stop_requested()) return canceled;
  return Error(kWatchLost);
}

HelperClient NewHelperClient(std::string socketPath) { return HelperClient(std::move(socketPath)); }

}  // namespace korvale
