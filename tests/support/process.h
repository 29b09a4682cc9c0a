// Child processes for tests: an argument list started with fork+exec (never a
// shell), optionally inside a network namespace, its standard output and error
// in a log file. A Process is stopped (SIGTERM, then SIGKILL) when destroyed,
// and is killed by the kernel if the test program dies first.
//
// Start a Process from a thread that outlives it (the test body's thread): the
// kernel's parent-death signal follows the starting thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/base/result.h"

namespace korvale::testkit {

class NetNamespace;

struct ProcessOptions {
  std::vector<std::string> argv{};  // argv[0] is looked up in PATH when it has no "/"
  // The namespace to run in. nullptr: the test's own namespace, only for
  // tools that open no ports (sing-box check, generate, rule-set compile).
  const NetNamespace* netns = nullptr;
  std::string workDir{};                          // "" keeps the test's
  std::optional<std::vector<std::string>> env{};  // "K=V" entries; nullopt inherits
  std::string logPath{};                          // stdout+stderr; "" discards them
};

class Process {
 public:
  static Result<std::unique_ptr<Process>> Start(const ProcessOptions& options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // False once the process has exited (it is reaped then).
  bool Running();
  // The wait status once the process has exited within `limit`.
  std::optional<int> WaitExit(std::chrono::milliseconds limit);
  // SIGTERM, up to `grace` to exit, then SIGKILL. Idempotent.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(3));
  // What the process wrote to its log so far ("" without a log).
  std::string Output() const;

 private:
  Process(pid_t pid, std::string logPath) : pid_(pid), logPath_(std::move(logPath)) {}
  pid_t pid_;
  std::string logPath_;
  std::optional<int> status_;
};

struct CommandResult {
  int exitCode = -1;  // -1 when killed by a signal or the limit
  int signal = 0;     // the signal that ended it; 0 when it exited
  std::string out{};  // standard output
  std::string err{};  // standard error
};

// Runs a tool to its end (killed after `limit`) and collects its output.
// The error is for a tool that could not be started or ran over its limit; a
// non-zero exit is a result.
Result<CommandResult> RunCommand(const std::vector<std::string>& argv,
                                 const NetNamespace* netns = nullptr,
                                 std::chrono::milliseconds limit = std::chrono::seconds(30));

struct CommandOptions {
  const NetNamespace* netns = nullptr;  // as for ProcessOptions
  std::chrono::milliseconds limit{30'000};
  std::optional<std::vector<std::string>> env{};  // "K=V" entries; nullopt inherits
};
Result<CommandResult> RunCommand(const std::vector<std::string>& argv,
                                 const CommandOptions& options);

// Waits until `process` has written `text` to its log; fails with its output
// when it exits first or the limit passes.
Status WaitForOutput(Process& process, std::string_view text, std::chrono::milliseconds limit);

// "a b c" for messages.
std::string JoinArgs(const std::vector<std::string>& argv);

}  // namespace korvale::testkit
