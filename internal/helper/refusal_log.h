// The log of refused connections, one line per user id per window: another
// local user who connects in a loop must not be able to fill the disk through
// the helper's log. The first refusal of a window is logged at once, with the
// number of refusals of that user left unlogged in its previous window.
//
// Thread: any; one internal mutex (a leaf lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace korvale::helper {

class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RefusalLog(std::chrono::milliseconds window) : window_(window) {}

  // Counts one refusal of `uid`; logs it when it opens a new window.
  void Refused(uint32_t uid, const std::string& why);

 private:
  struct Window {
    Clock::time_point start;
    int64_t unlogged = 0;
  };
  const std::chrono::milliseconds window_;
  std::mutex mu_;  // guards windows_
  std::unordered_map<uint32_t, Window> windows_;
};

}  // namespace korvale::helper
