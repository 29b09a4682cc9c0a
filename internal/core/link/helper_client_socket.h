// The platform's part of the helper client: a close-on-exec Unix stream socket
// and a send that never raises SIGPIPE. helper_client_linux.cpp and
// helper_client_darwin.cpp implement it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>

namespace korvale::helper_socket {

// A new AF_UNIX stream socket, close-on-exec and without SIGPIPE on a broken
// write; -1 with errno set on failure.
int Open();
// One non-blocking send of up to `len` bytes; like send(2), never SIGPIPE.
ssize_t SendSome(int fd, const char* data, size_t len);
// How long a refused connect is retried: XNU refuses at once when the
// listener's backlog is full (a busy helper); Linux waits then, so a refusal
// there means nobody listens (zero).
std::chrono::milliseconds RefusedRetryWindow();

}  // namespace korvale::helper_socket
