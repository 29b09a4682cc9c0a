#include "internal/helper/refusal_log.h"

#include "internal/core/base/log.h"

namespace korvale::helper {

namespace {
// Distinct user ids on one machine are few; past this many, windows that have
// ended are forgotten (their unlogged count with them).
constexpr size_t kMaxUsers = 1024;
}  // namespace

void RefusalLog::Refused(uint32_t uid, const std::string& why) {
  const auto now = Clock::now();
  int64_t before = 0;
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(uid);
    if (it != windows_.end() && now - it->second.start < window_) {
      ++it->second.unlogged;
      return;
    }
    if (it != windows_.end()) before = it->second.unlogged;
    if (it == windows_.end() && windows_.size() >= kMaxUsers) {
      std::erase_if(windows_, [&](const auto& w) { return now - w.second.start >= window_; });
    }
    windows_[uid] = Window{now, 0};
  }
  if (before > 0) {
    Logf("拒绝未授权连接：uid={} err={}（上一时段另有 {} 次）", uid, why, before);
  } else {
    Logf("拒绝未授权连接：uid={} err={}", uid, why);
  }
}

}  // namespace korvale::helper
