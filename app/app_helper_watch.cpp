// What App knows of an installed helper that does not answer: it pings it on
// a task of its own until one answers, then clears the errors that are no
// longer true and, when the helper had ended under a connection, connects
// once by itself. RestoreProxy is the way out while none answers.
#include <filesystem>

#include "app/app.h"
#include "internal/core/base/log.h"

namespace korvale {

HelperState App::silentHelperState() const {
  // The install script leaves "allowed-uid" beside the helper's socket: with
  // it the helper is installed, and one that does not answer has stopped
  // (launchd starts it again) rather than gone missing.
  std::error_code ec;
  const bool installed = std::filesystem::exists(
      std::filesystem::path(options_.helperSocket).parent_path() / "allowed-uid", ec);
  return installed ? HelperState::kStopped : HelperState::kMissing;
}

void App::watchForHelper() {
  if (quitting_.stop_requested()) return;
  std::lock_guard lock(watchMu_);
  watchWanted_ = true;
  if (!watchTask_.joinable()) {
    watchTask_ = JoiningThread([this](StopToken stop) { helperWatchLoop(stop); });
  }
  watchWake_.notify_all();
}

void App::helperWatchLoop(StopToken stop) {
  for (;;) {
    {
      std::unique_lock lock(watchMu_);
      // Asleep while a helper answers: no wake-ups for nothing.
      if (!watchWake_.wait(lock, stop, [this] { return watchWanted_; })) return;
      // The pause first: whoever asked has just pinged.
      watchWake_.wait_for(lock, stop, options_.helperWatchPeriod, [] { return false; });
      if (stop.stop_requested()) return;
    }
    auto ping = helper_.Ping();
    const bool answered = ping.ok() || ping.error().is(ErrorKind::kVersionMismatch);
    if (answered || silentHelperState() != HelperState::kStopped) {
      {
        std::lock_guard lock(watchMu_);
        watchWanted_ = false;
      }
      noteHelper(ping);
      if (answered) onHelperAnswered();
    }
  }
}

void App::onHelperAnswered() {
  LogLine("网络组件已重新响应");
  // A helper that starts again puts back what its predecessor left switched
  // on, so the system proxy is no longer in doubt.
  clearHelperError();
  if (helperState() != HelperState::kWorking) return;
  if (resumeWhenHelperAnswers_.exchange(false)) resumeConnection();
}

void App::clearHelperError() {
  {
    std::lock_guard lock(mu_);
    if (errMsg_ != kHelperLostText && errMsg_ != kHelperSilentConnectText) return;
    errMsg_.clear();
  }
  publishStatus();
}

void App::resumeConnection() {
  {
    std::lock_guard lock(mu_);
    // Anything the user did meanwhile (a connect of their own included) wins.
    if (status_ != ConnectionStatus::kDisconnected) return;
  }
  LogLine("网络组件已恢复，自动重新连接");
  if (!Connect().ok()) return;  // Connect has shown why
  {
    std::lock_guard lock(mu_);
    if (status_ != ConnectionStatus::kConnected) return;
    notice_ = kHelperBackNotice;
  }
  publishStatus();
}

void App::setProgress(const std::string& text) {
  {
    std::lock_guard lock(mu_);
    if (progress_ == text) return;
    progress_ = text;
  }
  publishStatus();
}

Status App::RestoreProxy() {
  resumeWhenHelperAnswers_ = false;
  LogLine("恢复系统代理");
  auto ping = helper_.Ping();
  noteHelper(ping);
  if (!ping.ok()) {
    // No helper to ask: installing it again starts one, and a helper that
    // starts puts back what a run left switched on.
    if (Status st = installHelper(); !st.ok()) return fail(st.error().text());
  }
  if (Status st = helper_.ProxyOff(); !st.ok()) {
    return fail("恢复系统代理失败：" + st.error().text());
  }
  LogLine("系统代理已恢复");
  clearHelperError();
  return Status::Ok();
}

}  // namespace korvale
