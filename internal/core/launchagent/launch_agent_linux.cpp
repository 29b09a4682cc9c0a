// Linux has no launchd: launchctl is a stand-in of ours (tools/launchctl) that
// records what it was asked, so the agent code runs the same path here.
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "internal/core/launchagent/launch_agent.h"

namespace korvale {

Result<std::string> RunningExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error("无法确定程序路径：" + ec.message());
  return p.string();
}

std::string StandInToolPath(std::string_view name) {
  auto exe = RunningExecutablePath();
  if (!exe.ok()) return std::string(name);
  const std::filesystem::path dir = std::filesystem::path(*exe).parent_path();
  // Installed side by side, or run from the build tree (app/korvale,
  // tests/NAME/NAME_tests and tools/NAME are siblings there).
  const std::vector<std::filesystem::path> candidates = {dir / name, dir / ".." / "tools" / name,
                                                         dir / ".." / ".." / "tools" / name};
  for (const auto& c : candidates) {
    if (::access(c.c_str(), X_OK) == 0) return c.lexically_normal().string();
  }
  return (dir / name).string();
}

std::string DefaultLaunchctlPath() { return StandInToolPath("launchctl"); }

}  // namespace korvale
