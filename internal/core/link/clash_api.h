// The one process-wide HTTP client for the core's Clash API on the loopback
// interface. It never goes through a proxy, neither a configured one nor one
// from the environment: the system proxy may point at the core itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/base/result.h"
#include "internal/core/base/stop_token.h"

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
                            StopToken cancel = {});

// The two counters of a "/connections" answer: bytes since the core started.
struct ClashTotals {
  int64_t uploadTotal = 0;
  int64_t downloadTotal = 0;
};

// Reads "uploadTotal" and "downloadTotal" from a "/connections" body without
// building the rest of the answer, which lists every open connection and is
// read once a second. A member that is missing or null counts as 0; one that
// is not an integer within int64 is an error naming it; a body that is not a
// JSON object is an error. Duplicate members: the last one counts.
Result<ClashTotals> DecodeClashTotals(std::string_view body);

}  // namespace korvale
