#include "app/app.h"

#include <exception>
#include <limits>

#include "app/link_text.h"
#include "app/shell/bridge_events.h"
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
  engine_->SetGroupCallback([this](const GroupSample& sample) { onGroup(sample); });
}

App::~App() {
  quitting_.request_stop();
  stopProbes();
  if (refreshTask_.joinable()) {
    refreshTask_.request_stop();
    refreshWake_.notify_all();
    refreshTask_.join();
  }
  // The check, the helper watch and the engine's threads call back into this
  // object: end them while every field they touch is still alive.
  joinNodeCheck();
  JoiningThread watch;
  {
    std::lock_guard lock(watchMu_);
    watch = std::move(watchTask_);
  }
  watch = JoiningThread();  // stops and joins it outside watchMu_, which it takes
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
  if (ctx != nullptr) {
    std::lock_guard lock(observersMu_);
    if (!pageEvents_) {
      pageEvents_ = std::make_unique<BridgeEvents>(*ctx);
      observers_.push_back(pageEvents_.get());
    }
  }

  const State snap = store_->Snapshot();
  // Every start brings the login item in line with the setting.
  (void)SetAutoStart(snap.Settings.AutoStart, options_.launchAgent);

  // The page asks for its first view itself (GetState); what the start-up
  // ping learns of the helper follows as a status.
  if (!refreshTask_.joinable()) {
    refreshTask_ = JoiningThread([this](StopToken stop) { autoRefreshLoop(stop); });
  }
}

void App::shutdown() {
  quitting_.request_stop();
  stopProbes();  // no probe core outlives the application
  (void)Disconnect();
}

void App::AddObserver(AppObserver* observer) {
  std::lock_guard lock(observersMu_);
  observers_.push_back(observer);
}

std::vector<AppObserver*> App::observers() {
  std::lock_guard lock(observersMu_);
  return observers_;
}

View App::GetState() {
  View v;
  v.State = store_->Snapshot();
  {
    std::lock_guard lock(mu_);
    v.Status = std::string(ConnectionStatusName(status_));
    v.Error = errMsg_;
    v.Latencies = latencies_;
    v.LatencyFailures = latencyFailures_;
    v.ConnectionHint = connectionHint_;
    v.AutoNodeID = autoNodeID_;
    v.SkippedNotice = skippedNotice_;
    if (status_ == ConnectionStatus::kConnected) v.Live = live_;
    // As App's own pings last found it: a view costs the helper nothing.
    v.Elevated = helperState_ == HelperState::kWorking;
    v.HelperMismatch = helperState_ == HelperState::kMismatch;
    v.HelperStopped = helperState_ == HelperState::kStopped;
    v.Progress = progress_;
    if (status_ == ConnectionStatus::kConnected) v.Notice = notice_;
  }
  v.ClashPort = kClashPort;
  v.Version = kAppVersion;
  return v;
}

void App::publishStatus() {
  std::lock_guard lane(statusLane_);
  StatusSnapshot snap;
  store_->Read([&](const State& state) {
    snap.nodeID = ChosenNodeID(state);
    if (const Node* node = FindNode(state, snap.nodeID)) snap.node = *node;
  });
  {
    std::lock_guard lock(mu_);
    snap.status = status_;
    snap.error = errMsg_;
    snap.hint = connectionHint_;
    snap.autoNodeID = autoNodeID_;
    snap.autoNode = autoNode_;
    snap.helper = helperState_;
    snap.progress = progress_;
    if (status_ == ConnectionStatus::kConnected) snap.notice = notice_;
  }
  if (lastStatus_ == snap) return;
  lastStatus_ = snap;
  for (AppObserver* o : observers()) o->OnStatus(snap);
}

void App::publishSubscriptions() {
  publishSubscriptions(store_->Read([](const State& s) { return s.Subscriptions; }));
}

void App::publishSubscriptions(std::vector<Subscription> subscriptions) {
  SubscriptionsSnapshot snap{std::move(subscriptions), {}};
  {
    std::lock_guard lock(mu_);
    snap.skippedNotice = skippedNotice_;
  }
  for (AppObserver* o : observers()) o->OnSubscriptions(snap);
}

void App::publishSettings() {
  const Settings settings = store_->Read([](const State& s) { return s.Settings; });
  for (AppObserver* o : observers()) o->OnSettings(settings);
}

void App::publishLatency() {
  LatencySnapshot snap;
  {
    std::lock_guard lock(mu_);
    snap.latencies = latencies_;
    snap.failures = latencyFailures_;
  }
  for (AppObserver* o : observers()) o->OnLatency(snap);
}

void App::setStatus(ConnectionStatus status, const std::string& errText) {
  {
    std::lock_guard lock(mu_);
    status_ = status;
    errMsg_ = errText;
    if (status != ConnectionStatus::kConnected) {
      // Disconnected, failed or connecting anew: the hint was about the old run.
      connectionHint_.clear();
      connectedNodeID_.clear();
      autoNodeID_.clear();  // a new run's group reports its own
      autoNode_.reset();
      notice_.clear();
      ++checkGeneration_;
    }
  }
  publishStatus();
}

Error App::fail(const std::string& text) {
  Logf("操作失败：{}", text);
  {
    std::lock_guard lock(mu_);
    errMsg_ = text;
  }
  publishStatus();
  return Error(text);
}

void App::noteHelper(const Result<HelperResponse>& ping) {
  if (ping.ok()) return noteHelper(HelperState::kWorking);
  noteHelper(ping.error().is(ErrorKind::kVersionMismatch) ? HelperState::kMismatch
                                                          : silentHelperState());
}

void App::noteHelper(HelperState state) {
  {
    std::lock_guard lock(mu_);
    if (helperState_ == state) return;
    helperState_ = state;
  }
  publishStatus();
  if (state == HelperState::kStopped) watchForHelper();
}

bool App::helperAnswers() {
  auto ping = helper_.Ping();
  return ping.ok() || !ping.error().is(ErrorKind::kNotInstalled);
}

HelperState App::helperState() {
  std::lock_guard lock(mu_);
  return helperState_;
}

void App::onEngineStatus(bool running, const std::string& message) {
  Logf("内核状态：running={} message={}", running, message);
  // A run that comes up is Connect's to announce, once the system proxy
  // points at it; only a run's end is news here.
  if (running) return;
  ConnectionStatus current;
  {
    std::lock_guard lock(mu_);
    current = status_;
  }
  if (current != ConnectionStatus::kConnecting && current != ConnectionStatus::kConnected) return;
  // The run a reconnect's start replaced: the connect under way reports how
  // the switch ends.
  if (replacingRun_.exchange(false) && message.empty()) return;
  // A helper killed before it answered the run's watch ends it with another
  // text: whether one still answers tells.
  const bool helperGone = message == kEngineHelperLost || message == errNotInstalled.text() ||
                          (!message.empty() && !helperAnswers());
  if (helperGone) {
    // The helper ended and its core with it, but what it switched on in the
    // system may still be on. Say so until a helper answers again (launchd
    // starts it again); the user wanted a connection, so that one connects.
    resumeWhenHelperAnswers_ = true;
    const HelperState silent = silentHelperState();
    {
      std::lock_guard lock(mu_);
      helperState_ = silent;  // told with the status, in one snapshot
    }
    setStatus(ConnectionStatus::kDisconnected, kHelperLostText);
    // Also when not marked installed: a helper started again at once (as
    // launchd does) is found by the watch's first ping.
    watchForHelper();
  } else if (!message.empty()) {
    setStatus(ConnectionStatus::kError, "连接已断开：" + message);
  } else {
    setStatus(ConnectionStatus::kDisconnected, "");
  }
}

void App::windowShown(bool shown) { engine_->SetTrafficWatched(shown); }

void App::onTraffic(const LiveTraffic& sample) {
  {
    std::lock_guard lock(mu_);
    live_ = sample;
  }
  for (AppObserver* o : observers()) o->OnTraffic(sample);
}

void App::Log(const std::string& message) {
  // Cut at a byte count, even inside a character: the line stays bounded.
  Logf("界面：{}", std::string_view(message).substr(0, kMaxPageLogBytes));
}

void App::Quit() {
  if (Shell* ctx = context()) ctx->Quit();
}

namespace {

// Whether a subscription last updated at `lastUpdated` is due for a refresh
// every `hours` hours at `now`.
bool refreshDue(const std::optional<Time>& lastUpdated, int64_t hours, const Time& now) {
  if (!lastUpdated.has_value()) return true;
  // Whole seconds and the nanoseconds within them apart, so that no stored
  // date or interval can overflow; the time since must be strictly more than
  // the interval, also by a fraction of a second.
  const int64_t since = (now.seconds - lastUpdated->seconds).count();
  if (hours > std::numeric_limits<int64_t>::max() / 3600) return false;
  const int64_t interval = hours * 3600;
  return since > interval || (since == interval && now.nanos > lastUpdated->nanos);
}

}  // namespace

void App::refreshIfDue() {
  // Each subscription's id and last update, not its nodes.
  struct Age {
    std::string id;
    std::optional<Time> lastUpdated;
  };
  int64_t hours = 0;
  const std::vector<Age> ages = store_->Read([&](const State& s) {
    hours = s.Settings.AutoUpdateHours;
    std::vector<Age> out;
    for (const Subscription& sub : s.Subscriptions) {
      if (!IsHandAdded(sub)) out.push_back({sub.ID, sub.LastUpdated});
    }
    return out;
  });
  if (hours < 1) hours = kDefaultRefreshHours;
  // One at a time, each on its own age; a failure is reported by the
  // refresh itself and the next one still runs.
  for (const Age& age : ages) {
    if (quitting_.stop_requested()) return;
    if (!refreshDue(age.lastUpdated, hours, Time::Now())) continue;
    (void)RefreshSubscription(age.id);
  }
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
