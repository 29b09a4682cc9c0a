// The platform half of spawnProcess (process_linux.cpp, process_darwin.cpp).
// Internal to base: process.cpp prepares everything, this only starts it.
#pragma once

#include <sys/types.h>

#include "internal/core/base/result.h"

namespace korvale {

// A child ready to start: every pointer stays valid until the call returns.
struct ChildPlan {
  const char* path = nullptr;  // what is executed when exeTarget < 0
  int exeTarget = -1;          // >= 0: execute the file on this child descriptor
  char** argv = nullptr;
  char** envp = nullptr;
  // Child descriptor i gets sources[i]; -1: the null device. The sources are
  // numbered above `count`, so no copy overwrites one still to come and
  // descriptor `count` is free for the start's own use.
  const int* sources = nullptr;
  int count = 0;
  int cwdFd = -1;             // >= 0: the working directory
  const char* cwd = nullptr;  // else, when not null
  bool ownGroup = false;
};

// Whether spawnEndingWithParent works on this platform.
bool parentDeathSignalAvailable();
// Starts `plan` so that the child is sent SIGTERM when this process ends
// (Linux: forked from a thread that lasts as long as the process, with a
// parent-death signal). The system's reason when it could not be started.
Result<pid_t> spawnEndingWithParent(const ChildPlan& plan);

}  // namespace korvale
