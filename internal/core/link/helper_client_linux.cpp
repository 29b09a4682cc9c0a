#include <sys/socket.h>

#include "internal/core/link/helper_client_socket.h"

namespace korvale::helper_socket {

int Open() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }

ssize_t SendSome(int fd, const char* data, size_t len) {
  return ::send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
}

std::chrono::milliseconds RefusedRetryWindow() { return std::chrono::milliseconds(0); }

}  // namespace korvale::helper_socket
