#include "tests/support/net_wait.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <curl/curl.h>

#include "internal/core/base/stop_token.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"

namespace korvale::testkit {

namespace {

using Clock = std::chrono::steady_clock;

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

Result<sockaddr_in> ipv4(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1)
    return Error("not an IPv4 address: " + ip);
  return a;
}

// Connect with a time limit; returns the connected socket or -1.
int connectWithin(const sockaddr_in& addr, milliseconds limit) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return -1;
  int r = ::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  if (r != 0 && errno == EINPROGRESS) {
    pollfd p{s, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (::poll(&p, 1, static_cast<int>(limit.count())) == 1 &&
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
      r = 0;
    }
  }
  if (r != 0) {
    ::close(s);
    return -1;
  }
  ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) & ~O_NONBLOCK);
  return s;
}

Status diedFirst(Process* watched, const std::string& what) {
  return Error("process exited while waiting for " + what + "; its output:\n" + watched->Output());
}

size_t appendBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

Result<int> bindSocket(const NetNamespace& ns, int type, const std::string& ip, int port) {
  auto addr = ipv4(ip, port);
  if (!addr.ok()) return addr.error();
  int fd = -1;
  std::string err;
  Status st = ns.Run([&] {
    fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      err = errnoText("socket");
      return;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr.value()), sizeof addr.value()) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 64) != 0)) {
      err = errnoText("bind " + ip + ":" + std::to_string(port));
      ::close(fd);
      fd = -1;
    }
  });
  if (!st.ok()) return st.error();
  if (fd < 0) return Error(err);
  return fd;
}

bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

bool sendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly n bytes before the deadline.
bool recvExactly(int fd, char* out, size_t n, Clock::time_point deadline) {
  size_t got = 0;
  while (got < n) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || !readable(fd, static_cast<int>(left))) return false;
    ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

Status WaitForTcp(const NetNamespace& ns, const std::string& ip, int port, milliseconds limit,
                  Process* watched) {
  auto addr = ipv4(ip, port);
  if (!addr.ok()) return addr.error();
  auto deadline = Clock::now() + limit;
  while (true) {
    bool up = false;
    Status st = ns.Run([&] {
      int s = connectWithin(addr.value(), milliseconds(200));
      up = s >= 0;
      if (up) ::close(s);
    });
    if (!st.ok()) return st;
    if (up) return Status::Ok();
    std::string what = ip + ":" + std::to_string(port);
    if (watched && !watched->Running()) return diedFirst(watched, what);
    if (Clock::now() >= deadline) {
      return Error(what + " did not accept connections within " + std::to_string(limit.count()) +
                   " ms" + (watched ? "; output:\n" + watched->Output() : ""));
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
}

Result<HttpReply> HttpGet(const NetNamespace& ns, const std::string& url,
                          const HttpOptions& options) {
  HttpReply reply;
  std::string err;
  Status st = ns.Run([&] {
    CURL* curl = curl_easy_init();
    if (!curl) {
      err = "curl_easy_init failed";
      return;
    }
    curl_slist* headers = nullptr;
    std::string auth = "Authorization: Bearer " + options.bearer;
    if (!options.bearer.empty()) headers = curl_slist_append(headers, auth.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (options.proxy.empty()) {
      curl_easy_setopt(curl, CURLOPT_PROXY, "");
      curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    } else {
      curl_easy_setopt(curl, CURLOPT_PROXY, options.proxy.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) {
      err = "GET " + url + ": " + curl_easy_strerror(rc);
    } else {
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
  });
  if (!st.ok()) return st.error();
  if (!err.empty()) return Error(err);
  return reply;
}

Status WaitForHttp(const NetNamespace& ns, const std::string& url, const HttpOptions& options,
                   long want, milliseconds limit, Process* watched) {
  auto deadline = Clock::now() + limit;
  std::string last = "no answer";
  while (true) {
    HttpOptions once = options;
    once.timeout = std::min(options.timeout, milliseconds(800));
    auto reply = HttpGet(ns, url, once);
    if (reply.ok() && reply->status == want) return Status::Ok();
    last = reply.ok() ? "status " + std::to_string(reply->status) : reply.error().text();
    if (watched && !watched->Running()) return diedFirst(watched, url);
    if (Clock::now() >= deadline) {
      return Error(url + " did not answer " + std::to_string(want) + " within " +
                   std::to_string(limit.count()) + " ms (last: " + last + ")" +
                   (watched ? "; output:\n" + watched->Output() : ""));
    }
    std::this_thread::sleep_for(milliseconds(100));
  }
}

HttpTarget::HttpTarget(int fd, std::string body) : fd_(fd), body_(std::move(body)) {
  thread_ = JoiningThread([this](StopToken stop) { serve(stop); });
}

HttpTarget::~HttpTarget() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
}

Result<std::unique_ptr<HttpTarget>> HttpTarget::Start(const NetNamespace& ns, const std::string& ip,
                                                      int port, std::string body) {
  auto fd = bindSocket(ns, SOCK_STREAM, ip, port);
  if (!fd.ok()) return fd.error();
  return std::unique_ptr<HttpTarget>(new HttpTarget(fd.value(), std::move(body)));
}

void HttpTarget::serve(StopToken stop) {
  while (!stop.stop_requested()) {
    if (!readable(fd_, 100)) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // One request per connection: read the head, answer, close.
    std::string head;
    char buf[2048];
    auto deadline = Clock::now() + std::chrono::seconds(3);
    while (head.find("\r\n\r\n") == std::string::npos && Clock::now() < deadline &&
           readable(c, 100)) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    if (head.find("\r\n\r\n") != std::string::npos) {
      ++requests_;
      sendAll(c,
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n"
              "Content-Length: " +
                  std::to_string(body_.size()) + "\r\n\r\n" + body_);
    }
    ::close(c);
  }
}

UdpEcho::UdpEcho(int fd) : fd_(fd) {
  thread_ = JoiningThread([this](StopToken stop) { serve(stop); });
}

UdpEcho::~UdpEcho() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
}

Result<std::unique_ptr<UdpEcho>> UdpEcho::Start(const NetNamespace& ns, const std::string& ip,
                                                int port) {
  auto fd = bindSocket(ns, SOCK_DGRAM, ip, port);
  if (!fd.ok()) return fd.error();
  return std::unique_ptr<UdpEcho>(new UdpEcho(fd.value()));
}

void UdpEcho::serve(StopToken stop) {
  while (!stop.stop_requested()) {
    if (!readable(fd_, 100)) continue;
    char buf[65536];
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    ++datagrams_;
    std::string answer = "echo:" + std::string(buf, static_cast<size_t>(n));
    ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

Result<std::string> Socks5UdpExchange(const NetNamespace& ns, const std::string& proxyIp,
                                      int proxyPort, const std::string& targetIp, int targetPort,
                                      const std::string& payload, milliseconds limit) {
  auto proxy = ipv4(proxyIp, proxyPort);
  if (!proxy.ok()) return proxy.error();
  auto target = ipv4(targetIp, targetPort);
  if (!target.ok()) return target.error();
  std::string err, answer;
  Status st = ns.Run([&] {
    auto deadline = Clock::now() + limit;
    int tcp = connectWithin(proxy.value(), limit);
    if (tcp < 0) {
      err = "SOCKS5: cannot connect to " + proxyIp;
      return;
    }
    int udp = -1;
    auto fail = [&](const std::string& why) {
      err = "SOCKS5 UDP: " + why;
      if (udp >= 0) ::close(udp);
      ::close(tcp);
    };
    char reply[10];
    // Greeting (no authentication), then UDP ASSOCIATE for any local address.
    if (!sendAll(tcp, std::string("\x05\x01\x00", 3)) || !recvExactly(tcp, reply, 2, deadline) ||
        reply[0] != 5 || reply[1] != 0) {
      return fail("greeting refused");
    }
    if (!sendAll(tcp, std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10)) ||
        !recvExactly(tcp, reply, 10, deadline) || reply[1] != 0 || reply[3] != 1) {
      return fail("UDP ASSOCIATE refused");
    }
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    std::memcpy(&relay.sin_addr, reply + 4, 4);
    std::memcpy(&relay.sin_port, reply + 8, 2);
    if (relay.sin_addr.s_addr == 0) relay.sin_addr = proxy->sin_addr;
    udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::string packet("\x00\x00\x00\x01", 4);
    packet.append(reinterpret_cast<const char*>(&target->sin_addr), 4);
    packet.append(reinterpret_cast<const char*>(&target->sin_port), 2);
    packet += payload;
    // Datagrams can be lost while the outbound connects: resend until answered.
    while (Clock::now() < deadline) {
      ::sendto(udp, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&relay),
               sizeof relay);
      if (!readable(udp, 300)) continue;
      char buf[65536];
      ssize_t n = ::recv(udp, buf, sizeof buf, 0);
      if (n < 10 || buf[3] != 1) continue;
      answer.assign(buf + 10, static_cast<size_t>(n) - 10);
      ::close(udp);
      ::close(tcp);
      return;
    }
    fail("no answer from " + targetIp + ":" + std::to_string(targetPort) + " within " +
         std::to_string(limit.count()) + " ms");
  });
  if (!st.ok()) return st.error();
  if (!err.empty()) return Error(err);
  return answer;
}

}  // namespace korvale::testkit
