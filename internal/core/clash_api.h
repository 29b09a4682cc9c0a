// The one process-wide HTTP client for the core's Clash API on the loopback
// interface. It never goes through a proxy, neither a configured one nor one
// from the environment: the system proxy may point at the core itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>

#include "internal/core/result.h"

namespace korvale {

struct ClashReply {
  long Status = 0;         // HTTP status code
  std::string Body;        // at most the requested number of bytes
  bool Truncated = false;  // the body was longer than that and was cut off
};

// One GET of http://127.0.0.1:`port``path` with "Authorization: Bearer
// `secret`", bounded as a whole by `timeout`. Keeps at most `maxBody` bytes of
// the body and stops the transfer there (Truncated then set). A request that
// cannot be built or sent (refused, timed out, broken) is an error whose text
// names the failure; it never contains the secret. A stop requested on
// `cancel` ends the request at once (error of kind kCanceled). Safe from any
// thread; concurrent calls run in parallel and share kept-alive connections.
Result<ClashReply> ClashGet(int64_t port, const std::string& path, const std::string& secret,
                            std::chrono::milliseconds timeout, size_t maxBody,
                            std::stop_token cancel = {});

}  // namespace korvale
