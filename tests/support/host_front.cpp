#include "tests/support/host_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "tests/support/netns.h"

namespace korvale::testkit {
namespace {

bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

bool sendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The value of the Host header of a request head, without a port.
std::string hostOf(const std::string& head) {
  size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string::npos) {
    at += 2;
    if (head.size() - at >= 5 && ::strncasecmp(head.c_str() + at, "host:", 5) == 0) {
      size_t begin = head.find_first_not_of(' ', at + 5);
      size_t end = head.find("\r\n", begin);
      std::string host = head.substr(begin, end - begin);
      return host.substr(0, host.find(':'));
    }
  }
  return {};
}

// The path of a request head's first line ("GET /path HTTP/1.1").
std::string pathOf(const std::string& head) {
  const size_t begin = head.find(' ');
  if (begin == std::string::npos) return {};
  const size_t end = head.find(' ', begin + 1);
  return end == std::string::npos ? std::string() : head.substr(begin + 1, end - begin - 1);
}

}  // namespace

HostFront::HostFront(const NetNamespace& ns, int fd, std::string site, std::string backendIp,
                     int backendPort, std::string upgradePath)
    : ns_(ns),
      fd_(fd),
      site_(std::move(site)),
      backendIp_(std::move(backendIp)),
      upgradePath_(std::move(upgradePath)),
      backendPort_(backendPort) {
  acceptor_ = ns_.Spawn([this](StopToken stop) { accept(stop); });
}

HostFront::~HostFront() {
  acceptor_ = JoiningThread();  // no new connections
  {
    std::lock_guard<std::mutex> lock(mu_);
    connections_.clear();  // each is stopped and joined
  }
  ::close(fd_);
}

Result<std::unique_ptr<HostFront>> HostFront::Start(const NetNamespace& ns, const std::string& ip,
                                                    int port, std::string site,
                                                    std::string backendIp, int backendPort,
                                                    std::string upgradePath) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) return Error("bad address " + ip);
  int fd = -1;
  Status st = ns.Run([&] {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd >= 0 && (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
                    ::listen(fd, 16) != 0)) {
      ::close(fd);
      fd = -1;
    }
  });
  if (!st.ok()) return st.error();
  if (fd < 0) return Error("cannot listen on " + ip + ":" + std::to_string(port));
  return std::unique_ptr<HostFront>(new HostFront(ns, fd, std::move(site), std::move(backendIp),
                                                  backendPort, std::move(upgradePath)));
}

void HostFront::accept(StopToken stop) {
  while (!stop.stop_requested()) {
    if (!readable(fd_, 100)) continue;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    connections_.push_back(ns_.Spawn([this, client](StopToken s) { serve(client, s); }));
  }
}

void HostFront::serve(int client, StopToken stop) {
  std::string head;
  char buf[16384];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 &&
         std::chrono::steady_clock::now() < deadline && !stop.stop_requested()) {
    if (!readable(client, 100)) continue;
    const ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  const size_t headEnd = head.find("\r\n\r\n");
  const bool upgradeHere = !upgradePath_.empty();
  if (headEnd == std::string::npos || hostOf(head) != site_ ||
      (upgradeHere && pathOf(head) != upgradePath_)) {
    ++refused_;
    static constexpr char kRefusal[] =
        "HTTP/1.1 421 Misdirected Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    sendAll(client, kRefusal, sizeof kRefusal - 1);
    ::close(client);
    return;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(backendPort_));
  ::inet_pton(AF_INET, backendIp_.c_str(), &addr.sin_addr);
  const int backend = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Upgraded here: the backend gets what followed the head, the client 101.
  static constexpr char kUpgraded[] =
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
  const std::string forward = upgradeHere ? head.substr(headEnd + 4) : head;
  if (backend < 0 || ::connect(backend, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      !sendAll(backend, forward.data(), forward.size()) ||
      (upgradeHere && !sendAll(client, kUpgraded, sizeof kUpgraded - 1))) {
    if (backend >= 0) ::close(backend);
    ::close(client);
    return;
  }
  ++relayed_;
  // Both directions until either side closes or the front is stopped.
  pollfd fds[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
  while (!stop.stop_requested()) {
    if (::poll(fds, 2, 100) <= 0) continue;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      done = n <= 0 || !sendAll(fds[1 - i].fd, buf, static_cast<size_t>(n));
    }
    if (done) break;
  }
  ::close(backend);
  ::close(client);
}

}  // namespace korvale::testkit
