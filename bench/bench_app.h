// What the benches that drive the real App share: a scratch directory for its
// data, the options of an App kept inside it, and a stand-in for the window's
// shell that turns each event into its script as the real shells do.
#pragma once

#include <string>

#include "app/app.h"
#include "app/shell/shell.h"

namespace korvale::bench {

// A new directory under the system's temporary one; exits the process when
// none can be made.
std::string ScratchDir();

// An App's options with its data, resources and login item inside `dir`,
// speaking to the helper at `helperSocket` (a path where none listens is
// fine: App then finds no helper).
AppOptions AppOptionsIn(const std::string& dir, const std::string& helperSocket);

// The window's end of the bridge without a window: each event is made into
// its script (the shells' own EventScript) and handed to OnScript; dialogs
// fail, the clipboard takes anything. Calls come from App's threads:
// OnScript guards its own state.
class ScriptShell : public Shell {
 public:
  void EmitEvent(const std::string& name, const std::string& payloadJson) final;
  Result<std::string> AskQuestion(const QuestionDialog& dialog) override;
  void Quit() override {}
  Status CopyText(const std::string& text) override;

 protected:
  virtual void OnScript(const std::string& name, const std::string& payloadJson,
                        const std::string& script) = 0;
};

}  // namespace korvale::bench
