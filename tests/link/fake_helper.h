// A scripted stand-in for the helper's control socket, for the oddities the
// real helper never shows: silence, refusals without text, foreign protocol
// numbers, connections dropped mid-way. It listens on a socket in a fresh
// short temporary directory and serves each connection on a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/base/stop_token.h"

namespace korvale::enginetest {

struct FakeReply {
  enum Kind {
    kAnswer,  // write `text` (after `delay`), then close, or hold when `holdOpen`
    kClose,   // close at once without an answer
    kSilent,  // never answer; close only when the client does (or on Drop)
  };
  Kind kind = kAnswer;
  std::string text;  // written as is
  std::chrono::milliseconds delay{0};
  bool holdOpen = false;  // keep the connection after answering, as "watch" does

  static FakeReply Answer(std::string text) { return {kAnswer, std::move(text) + "\n"}; }
  static FakeReply Watch() { return {kAnswer, "{\"ok\":true}\n", {}, true}; }
  static FakeReply Silent() { return {kSilent, "", {}, false}; }
  static FakeReply Close() { return {kClose, "", {}, false}; }
  // `text` as is, without a line feed; the connection then closes, or stays open.
  static FakeReply Raw(std::string text, bool holdOpen) {
    return {kAnswer, std::move(text), {}, holdOpen};
  }
};

// The answers of a well-behaved helper: ping with protocol 1, start with a
// pid and `secret`, watch held open, ok for everything else.
FakeReply DefaultReply(const std::string& cmd, const std::string& secret);

class FakeHelper {
 public:
  using Handler = std::function<FakeReply(const std::string& cmd)>;

  FakeHelper();
  ~FakeHelper();
  FakeHelper(const FakeHelper&) = delete;
  FakeHelper& operator=(const FakeHelper&) = delete;

  const std::string& path() const { return path_; }
  void SetHandler(Handler handler);

  // The "cmd" of every request line read so far, in arrival order.
  std::vector<std::string> Commands() const;
  // The raw request lines (line feed included).
  std::vector<std::string> Lines() const;
  // Connections accepted so far.
  int Accepted() const { return accepted_.load(); }
  // Held connections still open.
  int OpenHeld() const;
  // Held connections that the client closed (not those dropped by us).
  int HeldClosedByClient() const { return closedByClient_.load(); }
  // Shuts down every open connection, as a helper that dies would.
  void DropConnections();

 private:
  void acceptLoop();
  void serve(int fd);
  // Waits until `fd` is readable or the fake shuts down; false on shutdown.
  bool waitReadable(int fd, int timeoutMs);

  std::string dir_;
  std::string path_;
  int listenFd_ = -1;
  int wakeRead_ = -1;  // becomes readable when the fake shuts down
  int wakeWrite_ = -1;

  mutable std::mutex mu_;  // guards the fields below
  Handler handler_;
  std::vector<std::string> commands_;
  std::vector<std::string> lines_;
  std::set<int> open_;     // every connection not yet closed
  std::set<int> held_;     // held connections not yet closed
  std::set<int> dropped_;  // connections shut down by DropConnections
  std::list<JoiningThread> threads_;

  std::atomic<int> accepted_{0};
  std::atomic<int> closedByClient_{0};
  JoiningThread acceptThread_;
};

// Polls `pred` every few milliseconds until it holds or `limit` passes.
bool WaitUntil(const std::function<bool()>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace korvale::enginetest
