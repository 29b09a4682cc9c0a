#include "tests/support/scripted_helper.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

namespace korvale::testkit {

HelperReply DefaultHelperReply(std::optional<HelperCommand> cmd, const std::string& secret) {
  const HelperReply ok = HelperReply::Answer(R"({"ok":true})");
  if (!cmd) return ok;
  switch (*cmd) {
    case HelperCommand::kPing:
      return HelperReply::Answer(R"({"ok":true,"protocol":1,"version":"1.0.0"})");
    case HelperCommand::kStart:
      return HelperReply::Answer(
          R"({"ok":true,"protocol":1,"version":"1.0.0","pid":4242,"secret":")" + secret + R"("})");
    case HelperCommand::kWatch:
      return HelperReply::Watch();
    case HelperCommand::kStop:
    case HelperCommand::kProxyOn:
    case HelperCommand::kProxyOff:
      break;
  }
  return ok;
}

ScriptedHelper::ScriptedHelper(std::string socketPath) : path_(std::move(socketPath)) {
  if (path_.empty()) {
    char templ[] = "/tmp/kfh-XXXXXX";  // short: a socket path has ~107 bytes
    if (!::mkdtemp(templ)) throw std::runtime_error("mkdtemp");
    dir_ = templ;
    path_ = dir_ + "/helper.sock";
  }
  handler_ = [](std::optional<HelperCommand> cmd) { return DefaultHelperReply(cmd, kSecret); };

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  wakeRead_ = pipeFds[0];
  wakeWrite_ = pipeFds[1];

  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path_.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  ::unlink(path_.c_str());
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0) {
    throw std::runtime_error("scripted helper cannot listen on " + path_);
  }
  acceptThread_ = JoiningThread([this] { acceptLoop(); });
}

ScriptedHelper::~ScriptedHelper() {
  (void)!::write(wakeWrite_, "x", 1);
  acceptThread_ = {};
  {
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  std::list<JoiningThread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  threads.clear();
  ::close(listenFd_);
  ::close(wakeRead_);
  ::close(wakeWrite_);
  ::unlink(path_.c_str());
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

void ScriptedHelper::SetHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void ScriptedHelper::On(HelperCommand cmd, ResponseHandler handler) {
  std::lock_guard lock(mu_);
  responders_[cmd] = std::move(handler);
}

std::vector<std::string> ScriptedHelper::Commands() const {
  std::lock_guard lock(mu_);
  return commands_;
}

std::vector<std::string> ScriptedHelper::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<HelperRequest> ScriptedHelper::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int ScriptedHelper::Count(HelperCommand cmd) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& c : commands_) n += c == NameOf(cmd);
  return n;
}

void ScriptedHelper::ClearLog() {
  std::lock_guard lock(mu_);
  commands_.clear();
  lines_.clear();
  requests_.clear();
}

int ScriptedHelper::OpenHeld() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(held_.size());
}

void ScriptedHelper::DropConnections() {
  std::lock_guard lock(mu_);
  for (int fd : open_) {
    ::shutdown(fd, SHUT_RDWR);
    dropped_.insert(fd);
  }
}

void ScriptedHelper::DropWatchers() {
  std::lock_guard lock(mu_);
  for (int fd : held_) {
    ::shutdown(fd, SHUT_RDWR);
    dropped_.insert(fd);
  }
}

bool ScriptedHelper::waitReadable(int fd, int timeoutMs) {
  pollfd p[2] = {{fd, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
  for (;;) {
    int rc = ::poll(p, 2, timeoutMs);
    if (rc < 0 && errno == EINTR) continue;
    if (p[1].revents != 0) return false;
    return true;  // readable, hung up, or the timeout (callers look again)
  }
}

void ScriptedHelper::acceptLoop() {
  for (;;) {
    if (!waitReadable(listenFd_, -1)) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    std::lock_guard lock(mu_);
    open_.insert(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

HelperReply ScriptedHelper::replyTo(const std::string& line, const std::string& name) {
  auto req = DecodeHelperRequest(line);
  const std::optional<HelperCommand> cmd = HelperCommandNamed(name);
  Handler handler;
  ResponseHandler responder;
  {
    std::lock_guard lock(mu_);
    commands_.push_back(name);
    lines_.push_back(line);
    if (req.ok()) requests_.push_back(*req);
    handler = handler_;
    if (auto it = cmd ? responders_.find(*cmd) : responders_.end();
        req.ok() && it != responders_.end()) {
      responder = it->second;
    }
  }
  if (!responder) return handler(cmd);
  const HelperResponse r = responder(*req);
  return HelperReply::Of(r, cmd == HelperCommand::kWatch && r.OK);
}

void ScriptedHelper::serve(int fd) {
  auto closeFd = [this, fd] {
    std::lock_guard lock(mu_);
    open_.erase(fd);
    held_.erase(fd);
    dropped_.erase(fd);
    ::close(fd);
  };
  std::string line;
  char buf[4096];
  while (line.find('\n') == std::string::npos) {
    if (!waitReadable(fd, -1)) return closeFd();
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return closeFd();
    line.append(buf, static_cast<size_t>(n));
  }
  line.resize(line.find('\n') + 1);
  std::string cmd;
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_object() && j.contains("cmd") && j["cmd"].is_string()) cmd = j["cmd"];
  const HelperReply reply = replyTo(line, cmd);
  if (reply.kind == HelperReply::kClose) return closeFd();
  if (reply.kind == HelperReply::kAnswer) {
    if (reply.delay.count() > 0) {
      // Wait out the delay unless the client goes away or the helper shuts down.
      pollfd p[2] = {{fd, POLLRDHUP, 0}, {wakeRead_, POLLIN, 0}};
      if (::poll(p, 2, static_cast<int>(reply.delay.count())) != 0) return closeFd();
    }
    (void)::send(fd, reply.text.data(), reply.text.size(), MSG_NOSIGNAL);
    if (!reply.holdOpen) return closeFd();
    std::lock_guard lock(mu_);
    held_.insert(fd);
  }
  // Held (or silent): read and discard until the client closes or we drop it.
  for (;;) {
    if (!waitReadable(fd, -1)) return closeFd();
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) continue;
    bool dropped;
    {
      std::lock_guard lock(mu_);
      dropped = dropped_.erase(fd) > 0;  // our own shutdown also reads as end of stream
    }
    if (!dropped && reply.holdOpen) ++closedByClient_;
    return closeFd();
  }
}

}  // namespace korvale::testkit
