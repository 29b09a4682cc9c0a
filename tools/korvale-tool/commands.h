// korvale-tool: the pure functions of the core on the command line. Each area
// has a file of its own (state_command.cpp, subscription_command.cpp,
// config_command.cpp); main.cpp dispatches on the first argument.
#pragma once

#include <string>
#include <vector>

namespace korvale::tool {

using Args = std::vector<std::string>;  // the arguments after the area's name

int RunStateCommand(const Args& args);
int RunSubscriptionCommand(const Args& args);
int RunConfigCommand(const Args& args);

// Reads a whole file; false with a message on standard error when it cannot.
bool ReadWholeFile(const std::string& path, std::string& out);

}  // namespace korvale::tool
