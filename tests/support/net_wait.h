// Network helpers for tests, all bounded and all inside a given namespace:
// waiting for a TCP port or an HTTP endpoint, HTTP GET (optionally through a
// proxy), a tiny HTTP target, a UDP echo server and a SOCKS5 UDP round trip.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "internal/core/base/result.h"
#include "internal/core/base/stop_token.h"

namespace korvale::testkit {

class NetNamespace;
class Process;

using std::chrono::milliseconds;

// Waits until a TCP connect to ip:port succeeds. Ends early with the
// process's output when `watched` (if given) exits first.
Status WaitForTcp(const NetNamespace& ns, const std::string& ip, int port, milliseconds limit,
                  Process* watched = nullptr);

struct HttpOptions {
  std::string bearer{};  // sent as "Authorization: Bearer ..." when not empty
  std::string proxy{};   // e.g. "http://127.0.0.1:7890" or "socks5h://..."; "" connects directly
  milliseconds timeout{3000};
};
struct HttpReply {
  long status = 0;
  std::string body;
};

// One GET; an error when no HTTP answer came (refused, timed out).
Result<HttpReply> HttpGet(const NetNamespace& ns, const std::string& url,
                          const HttpOptions& options = {});

// Repeats GET every 100 ms until the status is `want`.
Status WaitForHttp(const NetNamespace& ns, const std::string& url, const HttpOptions& options,
                   long want, milliseconds limit, Process* watched = nullptr);

// An HTTP/1.1 server on ip:port that answers every request with 200 and
// `body`, counting requests. Served on a thread of its own until destroyed.
class HttpTarget {
 public:
  static Result<std::unique_ptr<HttpTarget>> Start(const NetNamespace& ns, const std::string& ip,
                                                   int port, std::string body);
  ~HttpTarget();
  int requests() const { return requests_.load(); }

 private:
  HttpTarget(int fd, std::string body);
  void serve(StopToken stop);
  int fd_;
  std::string body_;
  std::atomic<int> requests_{0};
  JoiningThread thread_;
};

// A UDP server on ip:port that answers each datagram with "echo:" + payload.
class UdpEcho {
 public:
  static Result<std::unique_ptr<UdpEcho>> Start(const NetNamespace& ns, const std::string& ip,
                                                int port);
  ~UdpEcho();
  int datagrams() const { return datagrams_.load(); }

 private:
  explicit UdpEcho(int fd);
  void serve(StopToken stop);
  int fd_;
  std::atomic<int> datagrams_{0};
  JoiningThread thread_;
};

// Sends `payload` to targetIp:targetPort through the SOCKS5 proxy at
// proxyIp:proxyPort (UDP ASSOCIATE) and returns the first answer's data.
Result<std::string> Socks5UdpExchange(const NetNamespace& ns, const std::string& proxyIp,
                                      int proxyPort, const std::string& targetIp, int targetPort,
                                      const std::string& payload, milliseconds limit);

}  // namespace korvale::testkit
