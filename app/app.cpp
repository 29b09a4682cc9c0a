#include "app/app.h"

#include <exception>
#include <limits>

#include "app/link_text.h"
#include "internal/core/base/log.h"
#include "internal/core/base/stop_token.h"
#include "internal/core/base/text_util.h"
#include "internal/core/model/model_json.h"

namespace korvale {
namespace {

constexpr size_t kMaxPageLogBytes = 2000;
constexpr int64_t kDefaultRefreshHours = 6;

}  // namespace

App::App(AppOptions options)
    : options_(std::move(options)),
      store_(options_.dataDir.empty() ? Store::NewStore() : Store::NewStoreIn(options_.dataDir)),
      helper_(options_.helperSocket, options_.helperClient),
      engine_(
          NewEngine(HelperClient(options_.helperSocket, options_.helperClient), options_.engine)) {
  engine_->SetCallbacks(
      [this](bool running, const std::string& message) { onEngineStatus(running, message); },
      [this](LiveTraffic sample) { onTraffic(sample); });
}

App::~App() {
  quitting_.request_stop();
  stopProbes();
  if (refreshTask_.joinable()) {
    refreshTask_.request_stop();
    refreshWake_.notify_all();
    refreshTask_.join();
  }
  // The check and the engine's threads call back into this object: end them
  // while every field they touch is still alive.
  joinNodeCheck();
  engine_.reset();
}

std::unique_ptr<App> NewApp(std::string resourceDir) {
  AppOptions options;
  options.resourceDir = std::move(resourceDir);
  return NewApp(std::move(options));
}

std::unique_ptr<App> NewApp(AppOptions options) {
  return std::make_unique<App>(std::move(options));
}

void App::startup(Shell* ctx) {
  ctx_.store(ctx, std::memory_order_release);
  LogLine("应用启动");

  const State snap = store_->Snapshot();
  // Every start brings the login item in line with the setting.
  (void)SetAutoStart(snap.Settings.AutoStart, options_.launchAgent);

  emitState();
  if (!refreshTask_.joinable()) {
    refreshTask_ = JoiningThread([this](StopToken stop) { autoRefreshLoop(stop); });
  }
}

void App::shutdown() {
  quitting_.request_stop();
  stopProbes();  // no probe core outlives the application
  (void)Disconnect();
}

View App::GetState() {
  View v;
  v.State = store_->Snapshot();
  {
    std::lock_guard lock(mu_);
    v.Status = status_;
    v.Error = errMsg_;
    v.Latencies = latencies_;
    v.LatencyFailures = latencyFailures_;
    v.ConnectionHint = connectionHint_;
    v.SkippedNotice = skippedNotice_;
    if (status_ == "connected") v.Live = live_;
  }
  const HelperPresence helper = CheckHelper(options_.helperSocket);
  v.Elevated = helper == HelperPresence::kWorking;
  v.HelperMismatch = helper == HelperPresence::kMismatch;
  v.ClashPort = kClashPort;
  v.Version = kAppVersion;
  return v;
}

void App::emitState() {
  Shell* ctx = context();
  if (ctx == nullptr) return;
  const View v = GetState();
  ctx->EmitEvent("state", nlohmann::json(ToJson(v)));
}

void App::setStatus(const std::string& status, const std::string& errText) {
  {
    std::lock_guard lock(mu_);
    status_ = status;
    errMsg_ = errText;
    if (status != "connected") {
      // Disconnected, failed or connecting anew: the hint was about the old run.
      connectionHint_.clear();
      connectedNodeID_.clear();
      ++checkGeneration_;
    }
  }
  emitState();
}

Error App::fail(const std::string& text) {
  Logf("操作失败：{}", text);
  {
    std::lock_guard lock(mu_);
    errMsg_ = text;
  }
  emitState();
  return Error(text);
}

void App::onEngineStatus(bool running, const std::string& message) {
  Logf("内核状态：running={} message={}", running, message);
  if (running) {
    setStatus("connected", "");
    return;
  }
  std::string current;
  {
    std::lock_guard lock(mu_);
    current = status_;
  }
  if (current != "connecting" && current != "connected") return;
  if (message == kEngineHelperLost || message == errNotInstalled.text()) {
    // The helper stopped: nothing failed on the user's side, and the helper
    // comes back by itself (launchd starts it again), so say that once.
    setStatus("disconnected", kHelperStoppedText);
  } else if (!message.empty()) {
    setStatus("error", "连接已断开：" + message);
  } else {
    setStatus("disconnected", "");
  }
}

void App::onTraffic(const LiveTraffic& sample) {
  {
    std::lock_guard lock(mu_);
    live_ = sample;
  }
  if (Shell* ctx = context()) ctx->EmitEvent("traffic", nlohmann::json(ToJson(sample)));
}

void App::Log(const std::string& message) {
  // Cut at a byte count, even inside a character: the line stays bounded.
  Logf("界面：{}", std::string_view(message).substr(0, kMaxPageLogBytes));
}

void App::Quit() {
  if (Shell* ctx = context()) ctx->Quit();
}

void App::refreshIfDue() {
  const State snap = store_->Snapshot();
  const Subscription& sub = CurrentSubscription(snap);
  if (TrimSpace(sub.URL).empty()) return;
  int64_t hours = snap.Settings.AutoUpdateHours;
  if (hours < 1) hours = kDefaultRefreshHours;
  bool due = !sub.LastUpdated.has_value();
  if (!due) {
    // Whole seconds and the nanoseconds within them apart, so that no stored
    // date or interval can overflow; the time since must be strictly more than
    // the interval, also by a fraction of a second.
    const Time now = Time::Now();
    const int64_t since = (now.seconds - sub.LastUpdated->seconds).count();
    if (hours <= std::numeric_limits<int64_t>::max() / 3600) {
      const int64_t interval = hours * 3600;
      due = since > interval || (since == interval && now.nanos > sub.LastUpdated->nanos);
    }
  }
  if (due) (void)RefreshSubscription();  // it reports its own failures
}

void App::autoRefreshLoop(StopToken stop) {
  try {
    // Off the start-up hook: a helper that is slow to answer must not hold
    // the window's first view.
    repairLeftoverProxy();
    while (!stop.stop_requested()) {
      refreshIfDue();
      std::unique_lock lock(refreshMu_);
      refreshWake_.wait_for(lock, stop, options_.refreshPeriod, [] { return false; });
    }
  } catch (...) {
    // An unexpected fault ends automatic refreshes until the next start; the
    // rest of the application goes on.
  }
}

}  // namespace korvale
