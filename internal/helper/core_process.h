// Pieces of one run of the core, shared between the starting connection task,
// the reaper and whoever stops it. Internal to the helper library.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/helper/owned_dir.h"

namespace korvale::helper {

// One-shot signal: fires once, waits are bounded.
class ExitSignal {
 public:
  void fire();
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

// "sing-box.log" of one run: written by the output copier, closed exactly
// once. Any local user can make the core log without end (failing requests
// through the mixed port), so the file is capped while the core runs: before
// a write would take it past `cap` bytes it becomes "sing-box.log.1"
// (replacing that) and a fresh file is opened (FixLogPermissions).
class LogFile {
 public:
  LogFile(std::shared_ptr<const OwnedDir> dir, std::string name, std::string group, int64_t cap,
          int fd);
  ~LogFile() { close(); }
  void write(std::string_view bytes);
  void close();

 private:
  void rotateLocked();  // REQUIRES: m_ held

  const std::shared_ptr<const OwnedDir> dir_;
  const std::string name_;
  const std::string group_;
  const int64_t cap_;
  std::mutex m_;  // guards fd_ and size_; leaf lock
  int fd_;
  int64_t size_ = 0;
};

}  // namespace korvale::helper
