#include <mach-o/dyld.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <vector>

#include "internal/core/launchagent/launch_agent.h"

namespace korvale {
namespace {

// The working directory at process start, to make a relative start path
// absolute even after the process has changed directory.
const std::string& startDirectory() {
  static const std::string dir = [] {
    char buf[PATH_MAX];
    return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
  }();
  return dir;
}
[[maybe_unused]] const bool kStartDirectoryCaptured = !startDirectory().empty();

}  // namespace

Result<std::string> RunningExecutablePath() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return Error("无法确定程序路径");
  std::filesystem::path p(buf.data());
  if (p.is_relative()) p = std::filesystem::path(startDirectory()) / p;
  return p.lexically_normal().string();
}

std::string StandInToolPath(std::string_view name) { return std::string(name); }

std::string DefaultLaunchctlPath() { return "/bin/launchctl"; }

}  // namespace korvale
