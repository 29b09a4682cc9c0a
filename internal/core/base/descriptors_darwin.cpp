// macOS has neither pipe2 nor SOCK_CLOEXEC; the flag is set right after
// creation, and every spawn uses POSIX_SPAWN_CLOEXEC_DEFAULT, which closes all
// descriptors the file actions do not name, so the short window is harmless.
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/core/base/descriptors.h"

namespace korvale {

namespace {
bool setCloexec(int fd) { return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0; }
}  // namespace

bool makePipe(int fds[2]) {
  if (::pipe(fds) != 0) return false;
  setCloexec(fds[0]);
  setCloexec(fds[1]);
  return true;
}

int makeStreamSocket(int domain) {
  int fd = ::socket(domain, SOCK_STREAM, 0);
  if (fd >= 0) {
    setCloexec(fd);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
  }
  return fd;
}

int makeUnixSocket() { return makeStreamSocket(AF_UNIX); }

int acceptConnection(int listenFd) {
  int fd = ::accept(listenFd, nullptr, nullptr);
  if (fd < 0) return fd;
  setCloexec(fd);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

short extraSpawnFlags() { return POSIX_SPAWN_CLOEXEC_DEFAULT; }

// POSIX_SPAWN_CLOEXEC_DEFAULT already closes everything the actions do not name.
void addCloseTheRest(posix_spawn_file_actions_t*, int) {}

ssize_t sendNoSignal(int fd, const void* buf, size_t len) { return ::send(fd, buf, len, 0); }

}  // namespace korvale
