// Pieces of one run of the core, shared between the starting connection task,
// the reaper and whoever stops it. Internal to the helper library.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>

namespace korvale::helper {

// One-shot signal: fires once, waits are bounded.
class ExitSignal {
 public:
  void fire();
  bool fired() const;
  // True when fired within `limit`.
  bool waitFor(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex m_;  // guards fired_; leaf lock
  mutable std::condition_variable cv_;
  bool fired_ = false;
};

// The child process. Signals are sent only while it has not been reaped, so a
// reused process id is never hit: the reaper marks it exited before reaping.
class CoreProcess {
 public:
  explicit CoreProcess(pid_t pid) : pid_(pid) {}
  pid_t pid() const { return pid_; }
  void signal(int sig);
  // Blocks until the process has exited, then reaps it; the wait status.
  int waitAndReap();

 private:
  const pid_t pid_;
  std::mutex m_;  // guards exited_; leaf lock
  bool exited_ = false;
};

// "sing-box.log" of one run: written by the output copier, closed exactly once.
class LogFile {
 public:
  explicit LogFile(int fd) : fd_(fd) {}
  ~LogFile() { close(); }
  void write(std::string_view bytes);
  void close();

 private:
  std::mutex m_;  // guards fd_; leaf lock
  int fd_;
};

}  // namespace korvale::helper
