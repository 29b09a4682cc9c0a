#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "internal/core/link/helper_client_socket.h"

namespace korvale::helper_socket {

// macOS has neither SOCK_CLOEXEC nor MSG_NOSIGNAL: the socket gets FD_CLOEXEC
// and SO_NOSIGPIPE right after creation (a child forked in between could
// inherit it; macOS offers no atomic form).
int Open() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int one = 1;
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

ssize_t SendSome(int fd, const char* data, size_t len) {
  return ::send(fd, data, len, MSG_DONTWAIT);
}

std::chrono::milliseconds RefusedRetryWindow() { return std::chrono::milliseconds(500); }

}  // namespace korvale::helper_socket
