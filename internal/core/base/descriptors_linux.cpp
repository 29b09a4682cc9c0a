#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/core/base/descriptors.h"

namespace korvale {

bool makePipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

int makeStreamSocket(int domain) { return ::socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0); }

int makeUnixSocket() { return makeStreamSocket(AF_UNIX); }

int acceptConnection(int listenFd) {
  return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
}

short extraSpawnFlags() { return 0; }

void addCloseTheRest(posix_spawn_file_actions_t* fa, int from) {
  posix_spawn_file_actions_addclosefrom_np(fa, from);
}

ssize_t sendNoSignal(int fd, const void* buf, size_t len) {
  return ::send(fd, buf, len, MSG_NOSIGNAL);
}

}  // namespace korvale
