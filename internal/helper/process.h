// Child processes from argument lists (never a shell). Every descriptor of the
// helper is close-on-exec, so a child gets only what is handed to it here:
// standard input from the null device and the given output descriptors.
// The child starts with no blocked signals and default dispositions, whatever
// the helper's threads have blocked or ignored.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "internal/core/base/result.h"

namespace korvale::helper {

struct SpawnRequest {
  std::string path;
  std::vector<std::string> args;  // without argv[0], which is `path`
  // nullptr: the helper's own environment; else exactly these entries.
  const std::vector<std::string>* env = nullptr;
  std::string cwd;    // empty: the helper's
  int stdoutFd = -1;  // -1: the null device
  int stderrFd = -1;  // -1: the null device
};

// The new process's id, or the system's reason it could not be started.
Result<pid_t> spawnProcess(const SpawnRequest& request);

// "exit status 2", "signal: killed": a wait status as text; "" for status 0.
std::string exitText(int waitStatus);

struct ToolRun {
  int waitStatus = 0;
  std::string output;
  bool succeeded() const;
  // The trimmed output, or the exit description when there was no output.
  std::string failureText() const;
};

enum class ToolOutput { kStdout, kCombined };

// Runs `path` with `args`, the helper's environment and no time limit, and
// collects its output. An error only when it could not be started.
Result<ToolRun> runTool(const std::string& path, const std::vector<std::string>& args,
                        ToolOutput which);

// Waits for `pid`, retrying on EINTR. The wait status, or -1.
int waitChild(pid_t pid);

std::string trimSpace(std::string_view s);

}  // namespace korvale::helper
