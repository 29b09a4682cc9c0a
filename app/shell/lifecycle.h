// What both window shells share, in plain C++: the page's origin and content
// security policy, the record of dialogs that wait for an answer, the order
// of close and teardown with their hooks and calls, and the reloads of a
// crashed web process. shell_linux.cpp and shell_darwin.mm keep only the
// toolkit calls (GTK/WebKitGTK, AppKit/WKWebView).
//
// Threads: the UI-thread members say so; the others may be called from any
// thread. A ShellLifecycle lives as long as its shell, which is never
// destroyed (App keeps the pointer for the life of the process).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/shell/bridge.h"
#include "app/shell/embedded_files.h"
#include "app/shell/shell.h"
#include "app/shell/single_instance.h"
#include "internal/core/base/result.h"

namespace korvale {

// The page: our own scheme, one host; nothing from the network.
inline constexpr const char* kPageScheme = "korvale";
inline constexpr std::string_view kPageBase = "korvale://app/";
inline constexpr const char* kPageIndexUrl = "korvale://app/index.html";
// The name the page's runtime posts its calls to.
inline constexpr const char* kCallHandlerName = "korvale";
// What a dialog or a call answers once the window has gone.
inline constexpr const char* kWindowClosed = "窗口已关闭";

// Everything the page may load comes from our own scheme; nothing from the
// network, no inline or evaluated script, no plugins, frames or forms.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src korvale://app; style-src korvale://app; "
    "img-src korvale://app data:; font-src korvale://app; connect-src 'none'; "
    "media-src 'none'; object-src 'none'; frame-src 'none'; worker-src 'none'; "
    "base-uri 'none'; form-action 'none'";

// The headers of every page file besides its Content-Type and length.
std::vector<std::pair<std::string, std::string>> PageResponseHeaders();

// Whether the page may navigate to `url` (only to its own files).
bool IsPageUrl(std::string_view url);

// The embedded file `url` names ("korvale://app/" alone is index.html; query
// and fragment are ignored), or nullptr for a missing file or any other URL.
const EmbeddedFile* PageFileForUrl(std::string_view url);

// The label a question dialog answers with for button `index` (in the order
// of dialog.buttons); any other index (Escape, the dialog closed otherwise)
// answers with the cancel button's label.
std::string DialogAnswer(const QuestionDialog& dialog, long index);

// The keys that press button `index`: Return the default button, Escape the
// cancel button, also when one button is both.
struct DialogKeys {
  bool returnKey = false;
  bool escapeKey = false;
};
DialogKeys KeysOfButton(const QuestionDialog& dialog, size_t index);

// Takes the single-instance lock for `id`. False (logged) when another
// instance holds it: this one then opens no window. A lock file that cannot
// be used is logged and the shell runs anyway.
bool TakeInstanceLock(InstanceLock& lock, const std::string& id);

// What a thread asking a question waits for; settled once, first answer wins.
class PendingDialog {
 public:
  void Settle(Result<std::string> value);
  Result<std::string> Wait();

 private:
  std::mutex mu_;  // guards answer_
  std::condition_variable cv_;
  std::optional<Result<std::string>> answer_;
};

// The hooks of ShellOptions and the calls of the page, run on threads of
// their own in the order the application relies on:
//   start-up hook -> (close: before-close hook -> finishClose on the UI
//   thread) -> Teardown: dialogs answered kWindowClosed, start-up and
//   before-close hooks joined, shutdown hook on a thread of its own and
//   joined, then the calls joined (or, with a deadline, left running).
class ShellLifecycle {
 public:
  // `postToUi` runs a function on the UI thread later (also after Teardown,
  // until the shell's final drain); `finishClose` destroys the window and
  // ends the UI loop, on the UI thread.
  ShellLifecycle(const ShellOptions& options, std::function<void(std::function<void()>)> postToUi,
                 std::function<void()> finishClose);

  // UI thread, once the window exists: the start-up hook with `shell`.
  void Started(Shell* shell);
  // UI thread: the user or the page closes the window. The first call starts
  // the before-close hook (which never vetoes) and then finishClose; later
  // calls do nothing. False when it did nothing.
  bool BeginClose();
  bool Closing() const { return closing_; }

  // A dialog to show, recorded so that Teardown can answer it even when the
  // UI thread never gets to it; an error once closed. Any thread.
  Result<std::shared_ptr<PendingDialog>> OpenDialog();
  // Answers every dialog recorded so far with kWindowClosed. Any thread.
  void SettleDialogs();

  // Runs `call` on a thread of its own unless the shell has closed (then
  // false, and nothing runs). Any thread.
  bool StartCall(std::function<void()> call);
  bool Closed() const;

  // After the window: what is listed above, once (later calls return at
  // once). Without a deadline every call is joined; with one, calls still
  // running then are left to the process's exit. True when all calls ended.
  // Any thread but a hook's or a call's.
  bool Teardown(std::optional<std::chrono::steady_clock::time_point> callDeadline = std::nullopt);

  // UI thread: whether a crashed web process may be reloaded (three times;
  // a page that keeps crashing stays blank rather than spinning).
  bool MayReload() { return reloads_++ < kMaxReloads; }

 private:
  static constexpr int kMaxReloads = 3;

  const ShellOptions& options_;
  const std::function<void(std::function<void()>)> postToUi_;
  const std::function<void()> finishClose_;
  bool closing_ = false;  // UI thread
  int reloads_ = 0;       // UI thread

  mutable std::mutex mu_;  // guards the three below; never held while calling out
  bool closed_ = false;
  bool tornDown_ = false;
  std::vector<std::weak_ptr<PendingDialog>> dialogs_;

  CallThreads calls_;  // the page's calls
  CallThreads hooks_;  // start-up and before-close hooks
};

}  // namespace korvale
