#include "internal/helper/core_process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace korvale::helper {

void ExitSignal::fire() {
  {
    std::lock_guard lock(m_);
    fired_ = true;
  }
  cv_.notify_all();
}

bool ExitSignal::fired() const {
  std::lock_guard lock(m_);
  return fired_;
}

bool ExitSignal::waitFor(std::chrono::milliseconds limit) const {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, limit, [&] { return fired_; });
}

void CoreProcess::signal(int sig) {
  std::lock_guard lock(m_);
  if (!exited_) ::kill(pid_, sig);
}

int CoreProcess::waitAndReap() {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) break;
  }
  std::lock_guard lock(m_);
  exited_ = true;
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return st;
}

void LogFile::write(std::string_view bytes) {
  std::lock_guard lock(m_);
  if (fd_ < 0) return;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void LogFile::close() {
  std::lock_guard lock(m_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace korvale::helper
