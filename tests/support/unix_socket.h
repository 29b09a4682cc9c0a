// A client end of a Unix stream socket for tests that speak to the helper's
// control socket byte by byte. Every call is bounded or fails at once.
#pragma once

#include <chrono>
#include <string>

namespace korvale::testkit {

// A connected, close-on-exec descriptor (the caller closes it), or -1 when
// nothing accepts on `path`.
int ConnectUnix(const std::string& path);

// Writes all of `bytes` (no SIGPIPE); false when the peer went away first.
bool SendAll(int fd, const std::string& bytes);

// What arrives on `fd` until the peer closes, `limit` passes or, with
// `stopAtLine`, a line feed has arrived.
std::string ReadUntilClose(int fd, std::chrono::milliseconds limit, bool stopAtLine = false);

}  // namespace korvale::testkit
