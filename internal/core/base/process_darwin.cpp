// macOS has no parent-death signal: a child that must end with its parent is
// kept in the parent's launchd job (its process group) or recorded by the caller.
#include "internal/core/base/process_platform.h"

namespace korvale {

bool parentDeathSignalAvailable() { return false; }

Result<pid_t> spawnEndingWithParent(const ChildPlan&) {
  return Error("parent-death signal unavailable");
}

}  // namespace korvale
