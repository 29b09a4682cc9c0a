#include "internal/core/base/secret.h"

#include <sys/random.h>  // getentropy (macOS declares it only here)
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvale {

Result<std::string> RandomSecret() {
  unsigned char bytes[16];
  if (::getentropy(bytes, sizeof bytes) != 0) return Error(std::strerror(errno));
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 0xf]);
  }
  return out;
}

}  // namespace korvale
