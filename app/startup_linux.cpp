#include <unistd.h>

#include <climits>

#include "app/startup.h"

namespace korvale {

std::string executablePath() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "unknown";
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace korvale
