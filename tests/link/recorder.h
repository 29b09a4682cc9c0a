// What an Engine reported through its callbacks, for the engine tests. The
// callbacks come on the engine's threads; the accessors copy under the lock.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/link/engine.h"

namespace korvale::enginetest {

struct Recorder {
  std::mutex mu;  // guards the two lists below
  std::vector<std::pair<bool, std::string>> statuses;
  std::vector<LiveTraffic> traffic;

  void attach(Engine& e) {
    e.SetCallbacks(
        [this](bool running, std::string message) {
          std::lock_guard lock(mu);
          statuses.emplace_back(running, std::move(message));
        },
        [this](LiveTraffic t) {
          std::lock_guard lock(mu);
          traffic.push_back(t);
        });
  }
  std::vector<std::pair<bool, std::string>> Statuses() {
    std::lock_guard lock(mu);
    return statuses;
  }
  std::vector<LiveTraffic> Traffic() {
    std::lock_guard lock(mu);
    return traffic;
  }
};

using Statuses = std::vector<std::pair<bool, std::string>>;

}  // namespace korvale::enginetest
