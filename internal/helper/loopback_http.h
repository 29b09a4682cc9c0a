// A minimal HTTP/1.1 GET to a port on 127.0.0.1, for the readiness probe of
// the core's API. The helper needs nothing more of HTTP, and a general HTTP
// client would bring some thirty shared libraries (TLS among them) into a
// daemon that should stay small.
#pragma once

#include <chrono>
#include <string>

namespace korvale::helper {

// Sends "GET path" with "Authorization: Bearer <bearer>" and returns the
// answer's status code, or 0 when nothing valid arrived within `timeout`
// (connect, send and the status line together). Never uses a proxy.
int LoopbackGetStatus(int port, const std::string& path, const std::string& bearer,
                      std::chrono::milliseconds timeout);

}  // namespace korvale::helper
