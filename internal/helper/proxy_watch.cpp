// The methods of Server that keep the system proxy as it should be between
// commands: pointed at the core while connected, and restored after a
// restore that could not finish.
#include <sys/stat.h>

#include "internal/core/base/log.h"
#include "internal/helper/server.h"

namespace korvale::helper {

namespace {

using Clock = std::chrono::steady_clock;

// What changes whenever the file is rewritten (a rename puts a new inode in
// its place, an edit in place moves its change time): one stat, no process.
// nullopt when the file cannot be looked at, so that the caller reads the
// services each time instead.
std::optional<std::string> changeStamp(const std::string& path) {
  if (path.empty()) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
#ifdef __APPLE__
  const auto& m = st.st_mtimespec;
  const auto& c = st.st_ctimespec;
#else
  const auto& m = st.st_mtim;
  const auto& c = st.st_ctim;
#endif
  return fmt::format("{}:{}:{}.{}:{}.{}", st.st_ino, st.st_size, m.tv_sec, m.tv_nsec, c.tv_sec,
                     c.tv_nsec);
}

}  // namespace

ProxyTool Server::proxyTool() const {
  return ProxyTool{layout_.networksetup, backupPath(layout_), layout_.toolLimit};
}

ProxyTool Server::restoreTool() const {
  ProxyTool t = proxyTool();
  t.toolLimit = layout_.restoreToolLimit;
  t.deadline = Clock::now() + layout_.restoreBudget;
  return t;
}

Status Server::switchProxyOnLocked() {
  Status st =
      applyProxy(proxyTool(), backupThisRun_ ? EarlierBackup::kThisRun : EarlierBackup::kStale);
  backupThisRun_ = backupExists(proxyTool());
  settingsSeen_.reset();
  std::lock_guard lock(mu_);
  if (backupThisRun_) restorePending_ = false;
  if (st.ok()) proxyOn_ = true;
  return st;
}

Status Server::switchProxyOffLocked() {
  Status st = disableProxy(proxyTool());
  backupThisRun_ = backupExists(proxyTool());
  return st;
}

Status Server::restoreNowLocked() {
  const ProxyTool t = restoreTool();
  Status st = restoreProxy(t);
  const bool pending = !st.ok() && backupExists(t);
  bool before = false;
  {
    std::lock_guard lock(mu_);
    before = restorePending_;
    restorePending_ = pending;
  }
  if (pending && !before) {
    Logf("系统代理未能全部恢复，将每 {} 秒重试",
         std::chrono::duration_cast<std::chrono::seconds>(layout_.restoreRetryEvery).count());
  }
  return st;
}

void Server::proxyWatchLoop(StopToken stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    proxyCv_.wait_for(lock, stop, layout_.proxyCheckEvery, [] { return false; });
    if (stop.stop_requested()) break;
    const bool keep = proxyOn_ && cmd_ != nullptr;
    const bool retry = restorePending_ && cmd_ == nullptr;
    lock.unlock();
    if (keep) keepProxyApplied();
    if (retry) retryRestore();
    lock.lock();
  }
}

void Server::keepProxyApplied() {
  // A command that holds op_ is changing the proxy itself; the next round
  // looks again.
  std::unique_lock op(op_, std::try_to_lock);
  if (!op.owns_lock()) return;
  {
    std::lock_guard lock(mu_);
    if (!proxyOn_ || cmd_ == nullptr) return;
  }
  // Nothing changed since the services were last found pointing at the
  // core: nothing to run. The stamp is taken before the services are read,
  // so a change made while they are read is looked at next time.
  const auto stamp = changeStamp(layout_.proxyPrefsFile);
  if (stamp && settingsSeen_ == stamp) return;
  auto reapplied = reapplyProxy(proxyTool());
  std::string error = reapplied.ok() ? std::string() : reapplied.error().text();
  if (!error.empty() && error != lastReapplyError_) Logf("重新应用系统代理失败：{}", error);
  lastReapplyError_ = error;
  // What this check wrote moved the stamp: the next check reads once more,
  // and finds nothing to do.
  const bool settled = reapplied.ok() && reapplied->empty();
  if (settled) {
    settingsSeen_ = stamp;
  } else {
    settingsSeen_.reset();
  }
}

void Server::retryRestore() {
  const auto now = Clock::now();
  if (nextRetry_ && now < *nextRetry_) return;
  std::unique_lock op(op_, std::try_to_lock);
  if (!op.owns_lock()) return;
  {
    std::lock_guard lock(mu_);
    if (!restorePending_ || cmd_ != nullptr) return;
  }
  nextRetry_ = now + layout_.restoreRetryEvery;
  Status st = restoreNowLocked();
  if (st.ok()) {
    LogLine("系统代理已在重试后恢复");
    lastRetryError_.clear();
    nextRetry_.reset();
    return;
  }
  if (st.error().text() != lastRetryError_) Logf("重试恢复系统代理失败：{}", st.error().text());
  lastRetryError_ = st.error().text();
}

}  // namespace korvale::helper
