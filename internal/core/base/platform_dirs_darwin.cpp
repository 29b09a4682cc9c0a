#include <cstdlib>
#include <string>

#include "internal/core/base/platform_dirs.h"

namespace korvale {

std::optional<std::string> UserConfigDir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return std::string(home) + "/Library/Application Support";
}

std::string AppLogDir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return "/Library/Logs/Korvale";
  return std::string(home) + "/Library/Logs/Korvale";
}

}  // namespace korvale
