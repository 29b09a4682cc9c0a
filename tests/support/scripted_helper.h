// The one scripted stand-in for the helper's control socket, for the
// controller's and the link's tests: it answers each request from a script
// (well-behaved by default), records what it was asked, holds "watch"
// connections open, and can show the oddities the real helper never does:
// silence, refusals without text, foreign protocol numbers, answers cut short,
// connections dropped mid-way. Each connection is served on a thread of its
// own; destruction ends them all.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/core/base/stop_token.h"
#include "internal/core/link/helper_protocol.h"

namespace korvale::testkit {

// How the scripted helper answers one request.
struct HelperReply {
  enum Kind {
    kAnswer,  // write `text` (after `delay`), then close, or hold when `holdOpen`
    kClose,   // close at once without an answer
    kSilent,  // never answer; close only when the client does (or on a drop)
  };
  Kind kind = kAnswer;
  std::string text;  // written as is
  std::chrono::milliseconds delay{0};
  bool holdOpen = false;  // keep the connection after answering, as "watch" does

  static HelperReply Answer(std::string text) { return {kAnswer, std::move(text) + "\n"}; }
  static HelperReply Watch() { return {kAnswer, "{\"ok\":true}\n", {}, true}; }
  static HelperReply Silent() { return {kSilent, "", {}, false}; }
  static HelperReply Close() { return {kClose, "", {}, false}; }
  // `text` as is, without a line feed; the connection then closes, or stays open.
  static HelperReply Raw(std::string text, bool holdOpen) {
    return {kAnswer, std::move(text), {}, holdOpen};
  }
  // `r` encoded as the helper would; an accepted "watch" is held open.
  static HelperReply Of(const HelperResponse& r, bool holdOpen = false) {
    return {kAnswer, EncodeHelperResponse(r) + "\n", {}, holdOpen};
  }
};

// The answers of a well-behaved helper: ping with protocol 1, start with pid
// 4242 and `secret`, watch held open, ok for everything else (and for a
// command it does not know, nullopt).
HelperReply DefaultHelperReply(std::optional<HelperCommand> cmd, const std::string& secret);

class ScriptedHelper {
 public:
  // Answers by command alone, for every command (malformed lines and names
  // the protocol does not have too: nullopt).
  using Handler = std::function<HelperReply(std::optional<HelperCommand> cmd)>;
  // Answers one command from its decoded request.
  using ResponseHandler = std::function<HelperResponse(const HelperRequest&)>;

  static constexpr const char* kSecret = "00112233445566778899aabbccddeeff";

  // Listens on `socketPath`, or on a socket in a fresh short temporary
  // directory when it is empty. Answers DefaultHelperReply(cmd, kSecret).
  explicit ScriptedHelper(std::string socketPath = "");
  ~ScriptedHelper();
  ScriptedHelper(const ScriptedHelper&) = delete;
  ScriptedHelper& operator=(const ScriptedHelper&) = delete;

  const std::string& path() const { return path_; }
  // Replaces the script for every command without a handler of On.
  void SetHandler(Handler handler);
  // Answers `cmd` with `handler`'s response; an accepted "watch" stays open.
  void On(HelperCommand cmd, ResponseHandler handler);

  // The "cmd" text of every request line read so far, in arrival order.
  std::vector<std::string> Commands() const;
  // The raw request lines (line feed included), and those that decoded.
  std::vector<std::string> Lines() const;
  std::vector<HelperRequest> Requests() const;
  int Count(HelperCommand cmd) const;
  void ClearLog();  // forgets the three lists above

  // Connections accepted so far; held ("watch") connections open now; held
  // connections that the client closed (not those dropped here).
  int Accepted() const { return accepted_.load(); }
  int OpenHeld() const;
  int OpenWatchers() const { return OpenHeld(); }
  int HeldClosedByClient() const { return closedByClient_.load(); }
  // Shuts down every open connection, or only the held ones, as a helper
  // that dies, or that drops its watchers, would.
  void DropConnections();
  void DropWatchers();

 private:
  void acceptLoop();
  void serve(int fd);
  HelperReply replyTo(const std::string& line, const std::string& name);
  // Waits until `fd` is readable or the helper shuts down; false on shutdown.
  bool waitReadable(int fd, int timeoutMs);

  std::string dir_;  // the temporary directory made for the socket, if any
  std::string path_;
  int listenFd_ = -1;
  int wakeRead_ = -1;  // becomes readable when the helper shuts down
  int wakeWrite_ = -1;

  mutable std::mutex mu_;  // guards the fields below
  Handler handler_;
  std::map<HelperCommand, ResponseHandler> responders_;
  std::vector<std::string> commands_;
  std::vector<std::string> lines_;
  std::vector<HelperRequest> requests_;
  std::set<int> open_;     // every connection not yet closed
  std::set<int> held_;     // held connections not yet closed
  std::set<int> dropped_;  // connections shut down by a drop
  std::list<JoiningThread> threads_;

  std::atomic<int> accepted_{0};
  std::atomic<int> closedByClient_{0};
  JoiningThread acceptThread_;
};

}  // namespace korvale::testkit
