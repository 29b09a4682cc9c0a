#include <cstdlib>
#include <string>

#include "internal/core/base/platform_dirs.h"

namespace korvale {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

std::optional<std::string> UserConfigDir() {
  std::string xdg = env("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  std::string home = env("HOME");
  if (home.empty()) return std::nullopt;
  return home + "/.config";
}

std::string AppLogDir() {
  std::string xdg = env("XDG_STATE_HOME");
  if (!xdg.empty() && xdg.front() == '/') return xdg + "/Korvale";
  std::string home = env("HOME");
  if (home.empty()) return "/Library/Logs/Korvale";
  return home + "/.local/state/Korvale";
}

}  // namespace korvale
