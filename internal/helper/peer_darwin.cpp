#include <sys/socket.h>
#include <sys/types.h>
#include <sys/ucred.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "internal/helper/peer.h"

namespace korvale::helper {

// LOCAL_PEERCRED (option 1 at level SOL_LOCAL, 0) yields the peer's xucred.
Result<uint32_t> peerUID(int fd) {
  struct xucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_LOCAL, LOCAL_PEERCRED, &cred, &len) != 0) {
    return Error(std::strerror(errno));
  }
  if (cred.cr_version != XUCRED_VERSION) return Error("unknown peer credential version");
  return static_cast<uint32_t>(cred.cr_uid);
}

}  // namespace korvale::helper
