#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "internal/helper/peer.h"

namespace korvale::helper {

// SO_PEERCRED gives the effective ids the peer had when it connected.
Result<uint32_t> peerUID(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Error(std::strerror(errno));
  }
  if (len != sizeof cred) return Error("peer credentials too short");
  return static_cast<uint32_t>(cred.uid);
}

}  // namespace korvale::helper
