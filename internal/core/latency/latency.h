// Delay tests of nodes: the test address, and a probe of one or several nodes
// that answers with the time one request through a node takes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include "internal/core/base/stop_token.h"

#include "internal/core/base/result.h"

namespace korvale {

// The time limit of one delay test.
inline constexpr std::chrono::milliseconds kLatencyLimit{4000};

// The address a delay test requests through a node, from the setting: blanks
// around it are dropped and an empty setting means kDefaultLatencyTestURL.
// Only https:// addresses with a host are accepted (the core would replace a
// plain-HTTP one by an address of its own); otherwise the error
// "测速地址必须是以 https:// 开头的网址". Pure.
Result<std::string> NormalizeLatencyTestURL(const std::string& setting);

// Delay tests of a fixed list of nodes, one at a time or several at once.
// Destroying a probe ends whatever it runs.
class DelayProbe {
 public:
  virtual ~DelayProbe() = default;
  // Milliseconds of one request to `url` through the `index`-th node, within
  // `limit`, or an error in the user's words. A stop on `cancel` ends it at
  // once (error of kind kCanceled). Any thread; calls may run in parallel.
  virtual Result<int64_t> Delay(size_t index, const std::string& url,
                                std::chrono::milliseconds limit, StopToken cancel) = 0;
  // Ends the probe's work early: every call under way or to come fails. Any
  // thread, idempotent.
  virtual void Stop() = 0;
};

}  // namespace korvale
