// The latency probe of the node list: how long name resolution plus a TCP
// connect to a node's server take. Nothing is sent; the connection is closed
// as soon as it is open. Runs directly, never through any proxy.
#pragma once

#include <chrono>
#include <cstdint>

#include "internal/core/base/result.h"
#include "internal/core/model/models.h"

namespace korvale {

inline constexpr std::chrono::milliseconds kLatencyLimit{4000};

// Milliseconds from the start of the call until the connection was open,
// rounded down. Resolution and connect together stay within `limit` (the
// resolver runs on a thread of its own, so a stuck DNS server cannot hold the
// call past it). On failure the error carries the connection attempt's own
// text; a node over QUIC (runsOverQUIC) fails at once, as a TCP connect
// says nothing about it. Any thread; several calls may run at once.
Result<int64_t> TestLatency(const Node& node, std::chrono::milliseconds limit);

}  // namespace korvale
