// The platform-neutral half of the window shell: what travels between the
// page's runtime (bridge_runtime.js) and the bound methods, and the threads the
// calls run on. Both native shells use it; neither touches JSON itself.
//
// A call message is the JSON text {"method": NAME, "args": [ ... ]}. The reply
// is always a JSON text the runtime decodes: {"ok": true, "result": R} or
// {"ok": false, "error": TEXT}; the runtime turns the second into a rejected
// promise whose Error message is TEXT.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell/shell.h"
#include "internal/core/base/stop_token.h"

namespace korvale {

class Bridge {
 public:
  explicit Bridge(const std::vector<std::pair<std::string, BoundCall>>& methods);

  // Parses one call message, runs the bound method on the calling thread and
  // returns the reply text. Never throws: a malformed message, an unknown
  // method, an error result and an exception escaping the method all become
  // rejections. Safe to call from several threads at once (the table is
  // read-only after construction; the methods guard their own state).
  std::string Dispatch(std::string_view message) const;

  // The names of the bound methods, in the order they were given.
  const std::vector<std::string>& MethodNames() const { return names_; }

 private:
  std::map<std::string, BoundCall, std::less<>> methods_;
  std::vector<std::string> names_;
};

// The script injected at document start: the runtime with the method names of
// `bridge` filled in.
std::string RuntimeScript(const Bridge& bridge);

// The reply that rejects a call with `text`, as Dispatch gives it.
std::string RejectionReply(const std::string& text);

// The script that hands an event to the page's listeners; `payloadJson` as
// Shell::EmitEvent takes it.
std::string EventScript(const std::string& name, std::string_view payloadJson);

// `payload` as Shell::EmitEvent takes it.
std::string EventPayloadText(const nlohmann::json& payload);

// Runs each task on a thread of its own, so that slow calls (a connect that
// waits for the core, a dialog waiting for the user) never hold up other
// calls or the UI thread. JoinAll waits for every task started so far;
// threads of finished tasks are reaped as new ones start.
class CallThreads {
 public:
  CallThreads() = default;
  CallThreads(const CallThreads&) = delete;
  CallThreads& operator=(const CallThreads&) = delete;
  ~CallThreads() { JoinAll(); }

  void Start(std::function<void()> task);
  void JoinAll();
  // Joins the tasks that end by `deadline` and leaves the others running
  // (detached): true when every task has ended. For a process about to exit,
  // which must not wait on a task that never returns.
  bool JoinUntil(std::chrono::steady_clock::time_point deadline);

 private:
  struct Slot {
    JoiningThread thread;
    bool done = false;
  };
  std::mutex mu_;  // guards slots_ and each slot's done; never held while a task runs or is joined
  std::condition_variable taskEnded_;  // signalled when a task ends
  std::vector<std::shared_ptr<Slot>> slots_;
};

}  // namespace korvale
