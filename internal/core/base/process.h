// Child processes from argument lists, never through a shell: the one way both
// programs start a process. Every descriptor the programs open is
// close-on-exec (descriptors.h), and every spawn closes whatever else a child
// would inherit, so a child gets only what is handed to it here: standard
// input from the null device and the given output descriptors. The child
// starts with no blocked signals and default dispositions, whatever the
// parent's threads have blocked or ignored.
//
// What root checked is what runs: with `exeFd` the child runs the file open
// on that descriptor and `path` is only its argv[0], so a path swapped after
// the check leads nowhere; `cwdFd` and `passFds` hand over further checked
// descriptors the same way.
//
// Any thread may call these; nothing here keeps state between calls.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "internal/core/base/result.h"

namespace korvale {

enum class ProcessGroup {
  kParent,  // the child stays in the caller's process group
  kOwn,     // the child leads a group of its own; a time limit kills the whole group
};

struct SpawnRequest {
  std::string path;
  // >= 0: the program run is the file open on this descriptor (opened and
  // checked by the caller, which keeps it); `path` is then only argv[0]. The
  // child has it open as the descriptor after those of `passFds` (which is
  // how a script is read by its interpreter).
  int exeFd = -1;
  std::vector<std::string> args;  // without argv[0], which is `path`
  // nullptr: the caller's own environment; else exactly these entries.
  const std::vector<std::string>* env = nullptr;
  std::string cwd;    // empty: the caller's
  int cwdFd = -1;     // >= 0: the directory open here is the working directory (cwd is ignored)
  int stdoutFd = -1;  // -1: the null device
  int stderrFd = -1;  // -1: the null device
  // Handed to the child as descriptors 3, 4, ... in this order, so that an
  // argument "/dev/fd/3" names the first. The caller keeps its own.
  std::vector<int> passFds;
  ProcessGroup group = ProcessGroup::kParent;
  // The child is sent SIGTERM as soon as the calling process ends, however it
  // ends. Linux: a parent-death signal, armed from a thread that lasts as long
  // as the process (the signal follows the thread that forked). macOS has no
  // such signal: there the caller's launchd job (its process group) or its own
  // record of the child ends it.
  bool endWithParent = false;
};

// The new process's id, or the system's reason it could not be started.
Result<pid_t> spawnProcess(const SpawnRequest& request);

// Waits for `pid`, retrying on EINTR. The wait status, or -1.
int waitChild(pid_t pid);

// "exit status 2", "signal: killed": a wait status as text; "" for status 0.
std::string exitText(int waitStatus);

// Which of the child's output streams runProcess collects.
enum class ToolOutput {
  kNone,      // both to the null device
  kStdout,    // standard output; standard error to the null device
  kCombined,  // both, interleaved as written
};

struct RunLimits {
  // After this long the child (its whole group with ProcessGroup::kOwn) is
  // killed with SIGKILL and reaped. Zero: no limit.
  std::chrono::milliseconds timeLimit{0};
  // Output beyond this many bytes is read and dropped, so a chatty child can
  // neither block on a full pipe nor fill the caller's memory.
  size_t outputCap = size_t{1} << 20;
};

struct ToolRun {
  int waitStatus = 0;
  std::string output;     // what was collected, at most RunLimits::outputCap bytes
  bool timedOut = false;  // killed at the time limit
  bool succeeded() const;
  // The trimmed output, or the exit description when there was no output.
  std::string failureText() const;
};

// Starts `request` (its stdoutFd/stderrFd are ignored: `which` decides) and
// waits for it within `limits`. Reading stops as soon as the child has ended,
// so a grandchild that keeps the output open cannot hold the caller. An error
// only when the child could not be started or waited for.
Result<ToolRun> runProcess(SpawnRequest request, ToolOutput which, const RunLimits& limits = {});

// runProcess of `path` with `args` in the caller's environment.
Result<ToolRun> runTool(const std::string& path, const std::vector<std::string>& args,
                        ToolOutput which, const RunLimits& limits = {});

}  // namespace korvale
