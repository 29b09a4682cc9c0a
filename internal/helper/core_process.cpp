#include "internal/helper/core_process.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "internal/helper/logperm.h"

namespace korvale::helper {

void ExitSignal::fire() {
  {
    std::lock_guard lock(m_);
    fired_ = true;
  }
  cv_.notify_all();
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

LogFile::LogFile(std::shared_ptr<const OwnedDir> dir, std::string name, std::string group,
                 int64_t cap, int fd)
    : dir_(std::move(dir)), name_(std::move(name)), group_(std::move(group)), cap_(cap), fd_(fd) {
  struct stat st {};
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0) size_ = st.st_size;
}

void LogFile::write(std::string_view bytes) {
  std::lock_guard lock(m_);
  if (fd_ < 0) return;
  if (size_ > 0 && size_ + static_cast<int64_t>(bytes.size()) > cap_) rotateLocked();
  while (fd_ >= 0 && !bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    size_ += n;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void LogFile::rotateLocked() {
  ::close(fd_);
  fd_ = -1;
  // Renamed by its directory's descriptor; a name that cannot be moved is
  // truncated instead, so the cap holds either way.
  (void)dir_->RotateAt(name_, 0);
  auto next = FixLogPermissions(*dir_, name_, group_);
  if (!next.ok()) return;  // the rest of this run's output is dropped, not written elsewhere
  fd_ = *next;
  struct stat st {};
  size_ = ::fstat(fd_, &st) == 0 ? st.st_size : 0;
  if (size_ > 0 && ::ftruncate(fd_, 0) == 0) size_ = 0;
}

void LogFile::close() {
  std::lock_guard lock(m_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace korvale::helper
