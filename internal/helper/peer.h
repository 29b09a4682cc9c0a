// The user id of the process at the other end of a Unix-domain connection
// (peer_linux.cpp: SO_PEERCRED; peer_darwin.cpp: LOCAL_PEERCRED).
#pragma once

#include <cstdint>

#include "internal/core/base/result.h"

namespace korvale::helper {

Result<uint32_t> peerUID(int fd);

}  // namespace korvale::helper
