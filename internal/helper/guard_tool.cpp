#include "internal/helper/guard_tool.h"

#include "internal/helper/owned_dir.h"

namespace korvale::helper {

Result<ToolRun> RunGuardTool(const HelperLayout& l, const char* tool,
                             const std::vector<std::string>& args, ToolOutput output) {
  return runTool(tool, args, output, RunLimits{.timeLimit = l.toolLimit});
}

bool GuardToolSucceeded(const HelperLayout& l, const char* tool,
                        const std::vector<std::string>& args) {
  auto run = RunGuardTool(l, tool, args);
  return run.ok() && run->succeeded();
}

std::string GuardFilePath(const HelperLayout& l, const char* name) {
  return l.dataDir + "/" + name;
}

Status LoadRulesFile(const HelperLayout& l, const char* name, const char* rules, const char* tool,
                     std::vector<std::string> args) {
  auto data = OwnedDir::Open(l.dataDir);
  if (!data.ok()) return data.error();
  if (Status st = data->ReplaceFile(name, rules, 0600); !st.ok()) return st;
  args.push_back(GuardFilePath(l, name));
  auto run = RunGuardTool(l, tool, args);
  if (!run.ok()) return run.error();
  if (!run->succeeded()) return Error(run->failureText());
  return Status::Ok();
}

}  // namespace korvale::helper
