// The single-instance lock of the window shell: an exclusive flock(2) on a
// file of the user's own. The kernel drops it when the process ends, however
// it ends, so a crash never leaves a stale lock, and no session bus is needed.
#pragma once

#include <string>

namespace korvale {

enum class InstanceLockResult {
  kAcquired,       // this process is the one instance
  kHeldElsewhere,  // another process holds the lock
  kFailed,         // the lock file cannot be used (the caller runs anyway)
};

class InstanceLock {
 public:
  InstanceLock() = default;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock() { Release(); }

  // Opens (creating, mode 0600) the file at `path` and takes the lock without
  // waiting. The file must be a regular file owned by this user; a symbolic
  // link is not followed. The descriptor is close-on-exec, so children never
  // hold the lock.
  InstanceLockResult Acquire(const std::string& path);
  void Release();

 private:
  int fd_ = -1;
};

// Where the lock for `id` lives: $XDG_RUNTIME_DIR/ID.lock (or $TMPDIR on macOS)
// when that is an absolute directory, else /tmp/ID-UID.lock.
std::string InstanceLockPath(const std::string& id);

}  // namespace korvale
