// The one stand-in for the core's Clash API, on an ephemeral loopback port,
// for the link's and the controller's tests: a scripted HTTP server; and a
// port that refuses connections and one that accepts them but never answers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace korvale::testkit {

struct ClashAnswer {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};  // before answering (ended early on shutdown)
};

// "/connections" JSON with the two totals.
std::string ConnectionsBody(int64_t up, int64_t down);

class FakeClash {
 public:
  // Answers "/version" with 200 only for "Bearer <secret>" (401 otherwise),
  // "/connections" with the totals below until told otherwise.
  explicit FakeClash(std::string secret = std::string(32, 'a'));
  ~FakeClash();
  FakeClash(const FakeClash&) = delete;
  FakeClash& operator=(const FakeClash&) = delete;

  int port() const { return port_; }
  // What the default "/connections" answer reports.
  std::atomic<int64_t> uploadTotal{0};
  std::atomic<int64_t> downloadTotal{0};
  // Until SetDelay, GET /proxies/{name}/delay answers with this status and
  // {"delay":delayMs}.
  std::atomic<int> delayStatus{200};
  std::atomic<int> delayMs{12};
  std::atomic<int> delayCalls{0};
  std::string LastDelayTarget() const;  // "name url" of the last delay request
  void SetVersion(std::function<ClashAnswer()> fn);
  // `n` counts the "/connections" requests from 0.
  void SetConnections(std::function<ClashAnswer(int n)> fn);
  int ConnectionsRequests() const;
  // Answers GET /proxies/{name}/delay; the function sees the decoded name and
  // the "url" and "timeout" members. An empty function: 404.
  struct DelayRequest {
    std::string proxy, url, timeout;
  };
  void SetDelay(std::function<ClashAnswer(const DelayRequest&)> fn);
  std::vector<DelayRequest> DelayRequests() const;
  std::vector<std::string> Authorizations() const;

 private:
  ClashAnswer run(const std::function<ClashAnswer()>& fn);

  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::string secret_;
  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable released_;
  bool stopping_ = false;
  std::function<ClashAnswer()> version_;
  std::function<ClashAnswer(int)> connections_;
  std::function<ClashAnswer(const DelayRequest&)> delay_;
  std::vector<DelayRequest> delayRequests_;
  int connectionsCount_ = 0;
  std::vector<std::string> authorizations_;
  std::string lastDelay_;
  std::thread thread_;
};

// A loopback TCP port that refuses every connection (bound, never listening).
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback TCP port that completes connections (kernel backlog) and never
// answers anything.
class SilentPort {
 public:
  SilentPort();
  ~SilentPort();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace korvale::testkit
