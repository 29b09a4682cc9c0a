// Runs of networksetup for the system proxy code (proxy*.cpp only): the time
// limits of ProxyTool, and the failure texts the user sees.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/base/process.h"
#include "internal/core/base/result.h"
#include "internal/helper/proxy.h"

namespace korvale::helper {

inline constexpr const char* kFullColon = "：";

// One run within the tool's time limit and the deadline, in a process group
// of its own so that whatever it started goes with it. A run that is killed
// at its limit fails with a text naming the tool and its arguments (the
// service among them), also logged, since a read that fails leaves no other
// trace; so does a run that the deadline no longer allows.
Result<ToolRun> runNetworksetup(const ProxyTool& t, const std::vector<std::string>& args,
                                ToolOutput which);

// A write run: the service's failure text ("%s：%s") or nothing.
std::optional<std::string> runSet(const ProxyTool& t, const std::string& service,
                                  const std::vector<std::string>& args);

// The texts joined by the full-width semicolon.
std::string joinTexts(const std::vector<std::string>& parts);

// The lines of `s`, each trimmed.
std::vector<std::string> splitLines(std::string_view s);

}  // namespace korvale::helper
