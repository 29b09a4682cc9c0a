#include "tests/support/fake_clash.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <fmt/format.h>
#include <httplib.h>

namespace korvale::testkit {

std::string ConnectionsBody(int64_t up, int64_t down) {
  return fmt::format(R"({{"downloadTotal":{},"uploadTotal":{},"connections":[],"memory":1}})", down,
                     up);
}

FakeClash::FakeClash(std::string secret)
    : server_(std::make_unique<httplib::Server>()), secret_(std::move(secret)) {
  version_ = [] { return ClashAnswer{200, R"({"version":"fake"})"}; };
  connections_ = [this](int) {
    return ClashAnswer{200, ConnectionsBody(uploadTotal.load(), downloadTotal.load())};
  };
  delay_ = [this](const DelayRequest&) {
    const int status = delayStatus.load();
    return ClashAnswer{status, status == 200
                                   ? fmt::format(R"({{"delay":{}}})", delayMs.load())
                                   : R"({"message":"An error occurred in the delay test"})"};
  };
  auto reply = [](const ClashAnswer& a, httplib::Response& res) {
    res.status = a.status;
    res.set_content(a.body, "application/json");
  };
  server_->Get("/version", [this, reply](const httplib::Request& req, httplib::Response& res) {
    std::string auth = req.get_header_value("Authorization");
    std::function<ClashAnswer()> fn;
    {
      std::lock_guard lock(mu_);
      authorizations_.push_back(auth);
      fn = version_;
    }
    if (auth != "Bearer " + secret_) {
      res.status = 401;
      return;
    }
    reply(run(fn), res);
  });
  server_->Get("/connections", [this, reply](const httplib::Request& req, httplib::Response& res) {
    std::function<ClashAnswer()> fn;
    {
      std::lock_guard lock(mu_);
      authorizations_.push_back(req.get_header_value("Authorization"));
      int n = connectionsCount_++;
      fn = [f = connections_, n] { return f(n); };
    }
    reply(run(fn), res);
  });
  server_->Get(R"(/proxies/([^/]+)/delay)", [this, reply](const httplib::Request& req,
                                                          httplib::Response& res) {
    DelayRequest d{req.matches[1], req.get_param_value("url"), req.get_param_value("timeout")};
    std::function<ClashAnswer()> fn;
    {
      std::lock_guard lock(mu_);
      authorizations_.push_back(req.get_header_value("Authorization"));
      delayRequests_.push_back(d);
      lastDelay_ = d.proxy + " " + d.url;
      ++delayCalls;
      if (!delay_) {
        res.status = 404;
        return;
      }
      fn = [f = delay_, d] { return f(d); };
    }
    reply(run(fn), res);
  });
  // No kept-alive connections: they would hold up the server's stop.
  server_->set_keep_alive_max_count(1);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake Clash API cannot bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop() before the accept loop runs would be lost and the join would hang.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeClash::~FakeClash() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  released_.notify_all();
  server_->stop();
  thread_.join();
}

ClashAnswer FakeClash::run(const std::function<ClashAnswer()>& fn) {
  ClashAnswer a = fn();
  if (a.delay.count() > 0) {
    std::unique_lock lock(mu_);
    released_.wait_for(lock, a.delay, [this] { return stopping_; });
  }
  return a;
}

void FakeClash::SetVersion(std::function<ClashAnswer()> fn) {
  std::lock_guard lock(mu_);
  version_ = std::move(fn);
}

void FakeClash::SetConnections(std::function<ClashAnswer(int)> fn) {
  std::lock_guard lock(mu_);
  connections_ = std::move(fn);
}

void FakeClash::SetDelay(std::function<ClashAnswer(const DelayRequest&)> fn) {
  std::lock_guard lock(mu_);
  delay_ = std::move(fn);
}

std::vector<FakeClash::DelayRequest> FakeClash::DelayRequests() const {
  std::lock_guard lock(mu_);
  return delayRequests_;
}

int FakeClash::ConnectionsRequests() const {
  std::lock_guard lock(mu_);
  return connectionsCount_;
}

std::string FakeClash::LastDelayTarget() const {
  std::lock_guard lock(mu_);
  return lastDelay_;
}

std::vector<std::string> FakeClash::Authorizations() const {
  std::lock_guard lock(mu_);
  return authorizations_;
}

namespace {

int bindLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot bind a loopback port");
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

RefusingPort::RefusingPort() { fd_ = bindLoopback(&port_); }
RefusingPort::~RefusingPort() { ::close(fd_); }

SilentPort::SilentPort() {
  fd_ = bindLoopback(&port_);
  if (::listen(fd_, 64) != 0) throw std::runtime_error("listen");
}
SilentPort::~SilentPort() { ::close(fd_); }

}  // namespace korvale::testkit
