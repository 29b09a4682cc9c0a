// Launch at login: a per-user launchd agent (a property list in
// ~/Library/LaunchAgents) that opens the running executable when the user
// logs in. Enabling only writes the file (it takes effect at the next login);
// disabling unloads the agent from the user's GUI domain and removes the file.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "internal/core/base/result.h"

namespace korvale {

inline constexpr const char* kLaunchAgentLabel = "com.korvale.agent";
inline constexpr const char* kAppBundleIdentifier = "com.korvale.mac";

// Where SetAutoStart looks and what it runs. An empty field means "the
// default": $HOME, the running executable, the platform's launchctl.
struct LaunchAgentEnv {
  std::string homeDir;
  std::string executablePath;
  std::string launchctlPath;
};

// The launchctl the platform uses: "/bin/launchctl" on macOS; on Linux our
// stand-in, found beside the running executable (or in the build tree's tools).
std::string DefaultLaunchctlPath();

// The absolute path of the running executable (symbolic links not resolved on
// macOS; /proc/self/exe on Linux), or an error.
Result<std::string> RunningExecutablePath();

// A tool of ours that stands in for a macOS tool on Linux: NAME beside the
// running executable, else in the build tree's "tools" directory.
std::string StandInToolPath(std::string_view name);

// `s` as XML character data: & < > " ' tab LF CR as references, every byte of
// invalid UTF-8 and every character XML forbids as U+FFFD.
std::string EscapeXMLText(std::string_view s);

// The agent's property list for `executable`, one line per element, tab
// indented, a line feed after every line.
std::string LaunchAgentPlist(std::string_view executable);

// The "pid = N" of `launchctl print` output: the running job's process.
std::optional<pid_t> JobPidFromPrint(std::string_view text);

// Whether `path` lies in a copy that macOS made for an application opened
// from where it was downloaded (App Translocation), which vanishes later.
bool IsTranslocatedPath(std::string_view path);

// The agent file below `homeDir`.
std::string LaunchAgentPath(const std::string& homeDir);

// Writes (true) or removes (false) the agent. Blocks while launchctl runs.
// Removing unloads the agent unless it is this very process (that would
// end it). Refuses to write a path of a translocated copy. Any thread.
Status SetAutoStart(bool enable);
Status SetAutoStart(bool enable, const LaunchAgentEnv& env);

}  // namespace korvale
