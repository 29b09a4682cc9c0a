#include <mach-o/dyld.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "app/startup.h"

namespace korvale {

std::string executablePath() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return "unknown";
  char resolved[PATH_MAX];
  if (realpath(buf.data(), resolved) == nullptr) return std::string(buf.data());
  return resolved;
}

}  // namespace korvale
