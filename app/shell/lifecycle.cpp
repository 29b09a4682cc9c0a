/*
 * Supplies the page-serving, dialog and close logic that a window shell calls into. A URL is
 * checked against the page's base and then mapped to an embedded file. A question travels through
 * a PendingDialog: the asking thread blocks in Wait until the UI thread, or the teardown, calls
 * Settle. ShellLifecycle ties this together: once Teardown sets closed_ under mu_, new dialogs and
 * calls are refused, and the ones already recorded or started are settled or joined.
 */
#include "app/shell/lifecycle.h"

#include <algorithm>

#include "internal/core/base/log.h"
#include "internal/core/base/stop_token.h"

namespace korvale {

std::vector<std::pair<std::string, std::string>> PageResponseHeaders() {
  return {{"Content-Security-Policy", kContentSecurityPolicy},
          {"X-Content-Type-Options", "nosniff"},
          {"Cache-Control", "no-store"}};
}

bool IsPageUrl(std::string_view url) { return url.starts_with(kPageBase); }

const EmbeddedFile* PageFileForUrl(std::string_view url) {
  if (!IsPageUrl(url)) return nullptr;
  std::string_view path = url.substr(kPageBase.size());
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty()) path = "index.html";
  return FindEmbeddedFile(path);
}

std::string DialogAnswer(const QuestionDialog& dialog, long index) {
  // Toolkit responses can be negative, as GTK's are for Escape or the close button, and fall
  // through to the cancel label.
  if (index >= 0 && static_cast<size_t>(index) < dialog.buttons.size()) {
    return dialog.buttons[static_cast<size_t>(index)];
  }
  return dialog.cancelButton;
}

DialogKeys KeysOfButton(const QuestionDialog& dialog, size_t index) {
  if (index >= dialog.buttons.size()) return {};
  const std::string& label = dialog.buttons[index];
  return {label == dialog.defaultButton, label == dialog.cancelButton};
}

bool TakeInstanceLock(InstanceLock& lock, const std::string& id) {
  switch (lock.Acquire(InstanceLockPath(id))) {
    case InstanceLockResult::kHeldElsewhere:
      LogLine("云梭已在运行，本次不打开窗口");
      return false;
    case InstanceLockResult::kFailed:
      LogLine("无法建立单实例锁，继续启动");
      return true;
    case InstanceLockResult::kAcquired:
      return true;
  }
  return true;
}

void PendingDialog::Settle(Result<std::string> value) {
  {
    std::lock_guard lock(mu_);
    if (answer_) return;
    answer_.emplace(std::move(value));
  }
  cv_.notify_all();
}

Result<std::string> PendingDialog::Wait() {
  std::unique_lock lock(mu_);
  // The predicate also covers a Settle that came before Wait: the answer is already there, so the
  // thread does not sleep.
  cv_.wait(lock, [&] { return answer_.has_value(); });
  return *answer_;
}

ShellLifecycle::ShellLifecycle(const ShellOptions& options,
                               std::function<void(std::function<void()>)> postToUi,
                               std::function<void()> finishClose)
    : options_(options), postToUi_(std::move(postToUi)), finishClose_(std::move(finishClose)) {}

void ShellLifecycle::Started(Shell* shell) {
  if (options_.onStartup) hooks_.Start([this, shell] { options_.onStartup(shell); });
}

bool ShellLifecycle::BeginClose() {
  if (closing_) return false;
  closing_ = true;
  hooks_.Start([this] {
    if (options_.onBeforeClose) options_.onBeforeClose();
    // This runs on a hook thread, so the window's destruction has to be posted to the UI thread.
    postToUi_(finishClose_);
  });
  return true;
}

Result<std::shared_ptr<PendingDialog>> ShellLifecycle::OpenDialog() {
  auto pending = std::make_shared<PendingDialog>();
  std::lock_guard lock(mu_);
  if (closed_) return Error(kWindowClosed);
  std::erase_if(dialogs_, [](const auto& w) { return w.expired(); });
  dialogs_.push_back(pending);
  return pending;
}

void ShellLifecycle::SettleDialogs() {
  std::vector<std::weak_ptr<PendingDialog>> all;
  {
    std::lock_guard lock(mu_);
    all = dialogs_;
  }
  for (auto& weak : all) {
    if (auto p = weak.lock()) p->Settle(Error(kWindowClosed));
  }
}

bool ShellLifecycle::StartCall(std::function<void()> call) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
  }
  calls_.Start(std::move(call));
  return true;
}

bool ShellLifecycle::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool ShellLifecycle::Teardown(std::optional<std::chrono::steady_clock::time_point> callDeadline) {
  {
    std::lock_guard lock(mu_);
    if (tornDown_) return true;
    tornDown_ = closed_ = true;
  }
  // Must come before the joins: a hook or call blocked in Wait would otherwise never end. With
  // closed_ already set, no dialog can be recorded after this pass.
  SettleDialogs();
  // The start-up and before-close hooks end before the shutdown hook starts,
  // also when a quit overtook a close in progress.
  hooks_.JoinAll();
  if (options_.onShutdown) {
    JoiningThread shutdown([this] { options_.onShutdown(); });
  }
  if (!callDeadline) {
    calls_.JoinAll();
    return true;
  }
  return calls_.JoinUntil(*callDeadline);
}

}  // namespace korvale
