// What the platforms' traffic guards (tun_guard_linux.cpp, tun_guard_darwin.cpp)
// share: running their routing and packet-filter tools within the layout's
// tool limit, and the file of block rules they keep in the data directory
// while a block may be in place.
#pragma once

#include <string>
#include <vector>

#include "internal/core/base/process.h"
#include "internal/core/base/result.h"
#include "internal/helper/layout.h"

namespace korvale::helper {

// Runs `tool` with `args` and waits for it, at most the layout's tool limit.
Result<ToolRun> RunGuardTool(const HelperLayout& l, const char* tool,
                             const std::vector<std::string>& args,
                             ToolOutput output = ToolOutput::kCombined);

// Whether `tool` ran and exited 0.
bool GuardToolSucceeded(const HelperLayout& l, const char* tool,
                        const std::vector<std::string>& args);

// The data directory's file `name`, by path.
std::string GuardFilePath(const HelperLayout& l, const char* name);

// Writes `rules` as the data directory's file `name` (0600, owned as the
// directory's other files) and loads it with `tool`, `args` followed by the
// file's path. The error is the tool's own words when it refused them.
Status LoadRulesFile(const HelperLayout& l, const char* name, const char* rules, const char* tool,
                     std::vector<std::string> args);

}  // namespace korvale::helper
