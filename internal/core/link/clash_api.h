// The one process-wide HTTP client for the core's Clash API on the loopback
// interface. It never goes through a proxy, neither a configured one nor one
// from the environment: the system proxy may point at the core itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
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

// The delay of the core's outbound tagged `proxy`, as the core itself measures
// it: one HTTPS request to `url` through that outbound (GET
// /proxies/{proxy}/delay). `timeout` bounds the whole call; the core is given
// a little less, so that its own answer arrives within it. Milliseconds, or an
// error in the user's words: "测速超时" (kind kTimedOut) when no answer came in
// time, "无法经由节点访问测速地址" when the node refused or broke the request,
// or the API's own failure. A stop on `cancel` ends the request at once.
// The core replaces a plain-HTTP `url` by an address of its own choosing, so
// callers pass HTTPS addresses only. Any thread.
Result<int64_t> ClashDelay(int64_t port, const std::string& secret, const std::string& proxy,
                           const std::string& url, std::chrono::milliseconds timeout,
                           StopToken cancel = {});

// A urltest group as the core shows it (GET /proxies/{group}): the member in
// use and its last test. The core drops a member's record when a dial through
// it fails, so an empty `testedAt` after a test says the member in use broke.
struct ClashGroup {
  std::string now;       // the tag of the member new connections go through
  int64_t nowDelay = 0;  // its last test's milliseconds; 0 without a record
  std::string testedAt;  // the time of that test as the core writes it; "" without a record
};
// A body that is not an object with a text "now" is an error.
Result<ClashGroup> DecodeClashGroup(std::string_view body);

// The last test of every outbound that has a record (GET /proxies): tag ->
// milliseconds. Outbounds without a record are absent.
Result<std::map<std::string, int64_t>> DecodeClashDelays(std::string_view body);

// Has the core test every member of the urltest group `group` now (GET
// /group/{group}/delay) with `url`, each within `timeout` less a margin; the
// group then picks its member anew. Any thread; `cancel` ends it early.
Status ClashGroupRecheck(int64_t port, const std::string& secret, const std::string& group,
                         const std::string& url, std::chrono::milliseconds timeout,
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
