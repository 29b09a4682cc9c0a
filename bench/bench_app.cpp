#include "bench/bench_app.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "app/shell/bridge.h"

namespace korvale::bench {

std::string ScratchDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "korvale-bench-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) std::exit(2);
  return templ;
}

AppOptions AppOptionsIn(const std::string& dir, const std::string& helperSocket) {
  AppOptions options;
  options.dataDir = dir + "/data";
  options.resourceDir = dir + "/resources";
  options.helperSocket = helperSocket;
  options.launchAgent.homeDir = dir;
  options.launchAgent.launchctlPath = "/bin/true";
  return options;
}

void ScriptShell::EmitEvent(const std::string& name, const std::string& payloadJson) {
  OnScript(name, payloadJson, EventScript(name, payloadJson));
}

Result<std::string> ScriptShell::AskQuestion(const QuestionDialog&) {
  return Error("bench: no dialogs");
}

Status ScriptShell::CopyText(const std::string&) { return Status::Ok(); }

}  // namespace korvale::bench
