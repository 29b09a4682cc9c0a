#include "tests/link/fake_helper.h"
#include "internal/core/base/stop_token.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace korvale::enginetest {

FakeReply DefaultReply(const std::string& cmd, const std::string& secret) {
  if (cmd == "ping") return FakeReply::Answer(R"({"ok":true,"protocol":1,"version":"1.0.0"})");
  if (cmd == "start") {
    return FakeReply::Answer(R"({"ok":true,"protocol":1,"version":"1.0.0","pid":4242,"secret":")" +
                             secret + R"("})");
  }
  if (cmd == "watch") return FakeReply::Watch();
  return FakeReply::Answer(R"({"ok":true})");
}

FakeHelper::FakeHelper() {
  char templ[] = "/tmp/kfh-XXXXXX";  // short: a socket path has ~107 bytes
  if (!::mkdtemp(templ)) throw std::runtime_error("mkdtemp");
  dir_ = templ;
  path_ = dir_ + "/helper.sock";
  handler_ = [](const std::string& cmd) { return DefaultReply(cmd, std::string(32, 'a')); };

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  wakeRead_ = pipeFds[0];
  wakeWrite_ = pipeFds[1];

  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0) {
    throw std::runtime_error("fake helper cannot listen");
  }
  acceptThread_ = JoiningThread([this] { acceptLoop(); });
}

FakeHelper::~FakeHelper() {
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
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void FakeHelper::SetHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::vector<std::string> FakeHelper::Commands() const {
  std::lock_guard lock(mu_);
  return commands_;
}

std::vector<std::string> FakeHelper::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

int FakeHelper::OpenHeld() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(held_.size());
}

void FakeHelper::DropConnections() {
  std::lock_guard lock(mu_);
  for (int fd : open_) {
    ::shutdown(fd, SHUT_RDWR);
    dropped_.insert(fd);
  }
}

bool FakeHelper::waitReadable(int fd, int timeoutMs) {
  pollfd p[2] = {{fd, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
  for (;;) {
    int rc = ::poll(p, 2, timeoutMs);
    if (rc < 0 && errno == EINTR) continue;
    if (p[1].revents != 0) return false;
    return true;  // readable, hung up, or the timeout (callers look again)
  }
}

void FakeHelper::acceptLoop() {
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

void FakeHelper::serve(int fd) {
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
  Handler handler;
  {
    std::lock_guard lock(mu_);
    commands_.push_back(cmd);
    lines_.push_back(line);
    handler = handler_;
  }
  FakeReply reply = handler(cmd);
  if (reply.kind == FakeReply::kClose) return closeFd();
  if (reply.kind == FakeReply::kAnswer) {
    if (reply.delay.count() > 0) {
      // Wait out the delay unless the client goes away or the fake shuts down.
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

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace korvale::enginetest
