// What the application needs from its window shell (the piece of the code that
// owns the native window and web view). App reaches the shell only through
// this interface; tests drive App with a recording fake.
#pragma once

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/core/base/result.h"

namespace korvale {

struct QuestionDialog {
  std::string title;
  std::string message;
  std::vector<std::string> buttons;  // labels, in display order
  std::string defaultButton;
  std::string cancelButton;
};

class Shell {
 public:
  virtual ~Shell() = default;
  // Sends the named event to the page. `payloadJson` is one JSON value as
  // compact text with U+2028 and U+2029 escaped (EventScript's form, ready
  // to go into a script as it is): a large node list's text is made without
  // a tree. Any thread.
  virtual void EmitEvent(const std::string& name, const std::string& payloadJson) = 0;
  // Shows a question dialog and returns the clicked label (the cancel
  // button's label when it is closed otherwise), or an error. Any thread but
  // the UI thread; blocks until answered.
  virtual Result<std::string> AskQuestion(const QuestionDialog& dialog) = 0;
  // Asks the shell to quit; the shutdown hook then runs. Any thread.
  virtual void Quit() = 0;
  // Puts `text` on the system clipboard as plain text, replacing what was
  // there. Any thread but the UI thread; returns once the clipboard holds
  // it, or an error (the window has gone, the system refused).
  virtual Status CopyText(const std::string& text) = 0;
};

// A result already written as compact JSON text (line separators as they
// are): for a result too large to build as a tree, the whole view of a
// large node list.
struct JsonText {
  std::string text;
};

// One method the page can call: arguments as a JSON array, result as JSON
// (null for "none") or as its text; an error rejects the page's promise
// with its text.
using BoundResult = std::variant<nlohmann::json, JsonText>;
using BoundCall = std::function<Result<BoundResult>(const nlohmann::json& args)>;

struct ShellOptions {
  std::string title;
  int width = 0, height = 0;
  int minWidth = 0, minHeight = 0;
  unsigned char background[4] = {255, 255, 255, 255};  // r, g, b, a
  std::string singleInstanceId;
  // Hooks, each called on a thread of the shell's own (never the UI thread).
  std::function<void(Shell*)> onStartup;  // once the window exists
  std::function<void()> onBeforeClose;    // never vetoes the close
  std::function<void()> onShutdown;  // once the window is gone and both hooks above have returned
  // When the window is hidden (minimised or unmapped; on macOS also fully
  // covered) and shown again. Called on the UI thread, unlike the hooks
  // above: it must return at once.
  std::function<void(bool shown)> onVisibility;
  // macOS only: AppKit ends the process itself when the application quits,
  // so RunShell does not return there; this runs last instead, on the UI
  // thread, after the shutdown hook.
  std::function<void()> onExit;
  // The bound object: method name -> call. Calls run on worker threads,
  // several at once.
  std::vector<std::pair<std::string, BoundCall>> methods;
};

// Runs the window until the application quits. An error when the window
// cannot be shown. A second instance (same singleInstanceId) opens no window
// and returns success at once.
Status RunShell(const ShellOptions& options);

}  // namespace korvale
