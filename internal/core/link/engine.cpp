#include "internal/core/link/engine.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "internal/core/base/log.h"
#include "internal/core/base/stop_token.h"
#include "internal/core/link/clash_api.h"

namespace korvale {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kClashTimeout{3000};
constexpr size_t kMaxClashBody = 4 * 1024 * 1024;
constexpr int kMaxFailedPolls = 15;

constexpr const char* kCoreExited = "代理内核已退出";
// The time a re-check gives each member of a group.
constexpr std::chrono::milliseconds kGroupRecheckTimeout{5000};
// Every this many group reads the figures of all members are read too, so a
// round that left the member in use alone still reaches the list.
constexpr int kDelaysEvery = 10;

// Sleeps until `until` or until a stop is requested on `stop`; false when stopped.
bool sleepUntil(const StopToken& stop, Clock::time_point until) {
  std::mutex m;
  StopCondition cv;
  std::unique_lock lock(m);
  cv.wait_until(lock, stop, until, [] { return false; });
  return !stop.stop_requested();
}

// One run of the core: its context, shared by the run's two tasks.
struct RunState {
  StopSource stop;
  std::string groupURL;  // an automatic choice's test address; "" for one node
};
using Run = std::shared_ptr<RunState>;

// One background thread of a run. `done` is set as its last act, so a
// finished task can be joined without waiting.
struct Task {
  Run run;  // whose context ends the thread
  std::atomic<bool> done{false};
  JoiningThread thread;
};

class EngineImpl final : public Engine {
 public:
  EngineImpl(HelperClient client, EngineOptions options)
      : client_(std::move(client)), options_(options) {}

  ~EngineImpl() override {
    Run cancel;
    {
      std::lock_guard lock(mu_);
      cancel = std::move(cancel_);
      cancel_.reset();
      running_ = false;
      secret_.clear();
    }
    if (cancel) cancel->stop.request_stop();
    std::list<std::unique_ptr<Task>> tasks;
    {
      std::lock_guard lock(tasksMu_);
      tasks.swap(tasks_);
    }
    // Every run's context, not only the current one: a task of an ended run
    // that is still under way must not hold the destruction up.
    for (const auto& t : tasks) t->run->stop.request_stop();
    tasks.clear();  // joins each thread
  }

  void SetGroupCallback(GroupCallback onGroup) override {
    std::lock_guard lock(mu_);
    onGroup_ = std::move(onGroup);
  }

  void SetCallbacks(StatusCallback onStatus, TrafficCallback onTraffic) override {
    std::lock_guard lock(mu_);
    onStatus_ = std::move(onStatus);
    onTraffic_ = std::move(onTraffic);
  }

  bool Running() const override {
    std::lock_guard lock(mu_);
    return running_;
  }

  Result<int64_t> ProxyDelay(const std::string& url, std::chrono::milliseconds limit) override {
    std::string secret;
    StopToken ctx;
    {
      std::lock_guard lock(mu_);
      if (!running_ || !cancel_) return Error("代理内核未运行");
      secret = secret_;
      ctx = cancel_->stop.get_token();
    }
    return ClashDelay(options_.clashPort, secret, "proxy", url, limit, ctx);
  }

  std::string LastError() const override {
    std::lock_guard lock(mu_);
    return lastError_;
  }

  void SetTrafficWatched(bool watched) override {
    {
      std::lock_guard lock(mu_);
      if (watched_ == watched) return;
      watched_ = watched;
    }
    pollWake_.notify_all();
  }

  Status Start(Node node, Settings settings) override {
    return startRun([&] { return client_.Start(node, settings); }, "");
  }

  Status StartGroup(std::vector<Node> group, Settings settings) override {
    if (group.empty()) return Error("请先选择一个节点");
    return startRun([&] { return client_.StartGroup(group, settings); }, settings.LatencyTestURL);
  }

  bool Stop() override {
    auto report = endRun(/*countAsStop=*/true);
    auto answer = client_.Stop();
    if (!answer.ok()) Logf("停止内核失败：{}", answer.error().text());
    report();
    return answer.ok() && answer->ProxyBackup;
  }

 private:
  // Start's steps around `askHelper`, the one "start" request; `groupURL`
  // for an automatic choice's run.
  Status startRun(const std::function<Result<HelperResponse>()>& askHelper,
                  const std::string& groupURL) {
    // The helper's "start" replaces a core it still runs, so the previous run
    // ends here without a "stop" of its own.
    endRun(/*countAsStop=*/false)();
    uint64_t epoch = 0;
    {
      std::lock_guard lock(mu_);
      epoch = stops_;
    }
    // The helper answers once the core's Clash API does: an ok start is a
    // ready core, with nothing left to wait for here.
    auto resp = askHelper();
    if (!resp.ok()) {
      Logf("网络组件启动失败：{}", resp.error().text());
      return resp.error().wrap("网络组件启动失败：");
    }
    Logf("网络组件已启动内核：pid={}", resp->PID);

    auto run = std::make_shared<RunState>();
    run->groupURL = groupURL;
    bool overtaken = false;
    StatusCallback cb;
    {
      std::lock_guard lock(mu_);
      overtaken = stops_ != epoch;
      if (!overtaken) {
        secret_ = resp->Secret;
        running_ = true;
        lastError_.clear();
        cancel_ = run;
        cb = onStatus_;
      }
    }
    if (overtaken) {
      // A Stop came while the helper was starting the core: that core is not
      // wanted. The helper may have served the Stop's "stop" before this
      // start; this one makes sure.
      LogLine("启动期间已停止，停止刚启动的内核");
      if (auto s = client_.Stop(); !s.ok()) Logf("停止内核失败：{}", s.error().text());
      return Error("内核启动失败：已停止", ErrorKind::kCanceled);
    }
    spawn(run, [this, run] { statsLoop(run); });
    spawn(run, [this, run] { watch(run); });
    if (!groupURL.empty()) spawn(run, [this, run] { groupLoop(run); });
    if (cb) cb(true, "");
    return Status::Ok();
  }

  // Ends the current run on this side (its threads, its secret). Returns the
  // report to make once the caller is done with the helper: (false,
  // LastError()) when a run was active. `countAsStop`: a Stop, which a Start
  // waiting for the helper must learn of.
  [[nodiscard]] std::function<void()> endRun(bool countAsStop) {
    Run cancel;
    bool wasRunning = false;
    std::string lastError;
    StatusCallback cb;
    {
      std::lock_guard lock(mu_);
      if (countAsStop) ++stops_;
      cancel = std::move(cancel_);
      cancel_.reset();
      wasRunning = running_;
      running_ = false;
      secret_.clear();
      lastError = lastError_;
      cb = onStatus_;
    }
    if (cancel) cancel->stop.request_stop();
    if (!wasRunning || !cb) return [] {};
    return [cb = std::move(cb), lastError = std::move(lastError)] { cb(false, lastError); };
  }

  // Keeps the watch connection for the life of the run; a watch that ends
  // while the run is live means the helper went away.
  void watch(const Run& run) {
    Error err = client_.Watch(run->stop.get_token());
    if (run->stop.stop_requested()) return;
    endRunLost(run, err.text().empty() ? kEngineHelperLost : err.text());
  }

  void coreLost(const Run& run) { endRunLost(run, kCoreExited); }

  // Ends `run` as lost, unless it has already ended (or another run has taken
  // its place): whichever of the watch, the poller and Stop finds the run
  // current under the lock is the one that reports its end.
  void endRunLost(const Run& run, const std::string& message) {
    StatusCallback cb;
    {
      std::lock_guard lock(mu_);
      if (!running_ || cancel_ != run) return;
      running_ = false;
      lastError_ = message;
      secret_.clear();
      run->stop.request_stop();  // only signals: wakes sleeps, shuts the watch down
      cancel_.reset();
      cb = onStatus_;
    }
    (void)client_.Stop();
    if (cb) cb(false, message);
  }

  // The next tick and whether it is a quiet one: unwatched figures are read
  // seldom, except while polls fail (a lost core is noticed in time).
  std::pair<std::chrono::milliseconds, bool> nextPeriod(int failures) const {
    std::lock_guard lock(mu_);
    const bool quiet = !watched_ && failures == 0;
    return {quiet ? options_.quietPollPeriod : options_.pollPeriod, quiet};
  }

  // Sleeps until `until`, or until the figures become watched while the tick
  // is a quiet one; false when stopped.
  bool sleepTick(const StopToken& ctx, Clock::time_point until, bool quiet) {
    std::unique_lock lock(mu_);
    pollWake_.wait_until(lock, ctx, until, [&] { return quiet && watched_; });
    return !ctx.stop_requested();
  }

  void statsLoop(const Run& run) {
    const StopToken ctx = run->stop.get_token();
    int64_t prevUp = 0;
    int64_t prevDown = 0;
    Clock::time_point prevAt;
    bool first = true;
    bool sinceQuiet = false;  // a quiet tick came since the last sample
    int failures = 0;
    auto [period, quiet] = nextPeriod(failures);
    auto next = Clock::now() + period;
    for (;;) {
      if (!sleepTick(ctx, next, quiet)) return;
      sinceQuiet = sinceQuiet || quiet;
      // A ticker: the next tick stays on the grid; ticks missed by a slow
      // poll are dropped, not caught up.
      std::tie(period, quiet) = nextPeriod(failures);
      next += period;
      if (auto now = Clock::now(); next <= now) next = now + period;

      ClashTotals totals;
      if (Status s = clashGet("/connections", &totals, ctx); !s.ok()) {
        if (ctx.stop_requested()) return;
        if (++failures >= kMaxFailedPolls) {
          coreLost(run);
          return;
        }
        continue;
      }
      const auto now = Clock::now();
      // After a quiet stretch the totals grew over several ticks.
      int64_t ticks = 1;
      if (sinceQuiet && !first) {
        ticks =
            std::max<int64_t>(1, (now - prevAt + options_.pollPeriod / 2) / options_.pollPeriod);
      }
      LiveTraffic t;
      if (!first) {
        t.UpRate = totals.uploadTotal >= prevUp ? (totals.uploadTotal - prevUp) / ticks : 0;
        t.DownRate =
            totals.downloadTotal >= prevDown ? (totals.downloadTotal - prevDown) / ticks : 0;
      }
      t.TotalUp = totals.uploadTotal;
      t.TotalDown = totals.downloadTotal;
      prevUp = totals.uploadTotal;
      prevDown = totals.downloadTotal;
      prevAt = now;
      sinceQuiet = false;
      if (failures > 0) {
        failures = 0;
        // Unwatched, back to the quiet grid now that the core answers.
        if (auto [p, q] = nextPeriod(failures); q) {
          period = p;
          quiet = q;
          next = now + p;
        }
      }

      TrafficCallback cb;
      {
        std::lock_guard lock(mu_);
        cb = onTraffic_;
      }
      if (cb && !ctx.stop_requested()) cb(t);
      first = false;
    }
  }

  // Follows the group of an automatic choice for the life of `run` (see
  // StartGroup). A failed read is skipped: the traffic poll tells a lost core.
  void groupLoop(const Run& run) {
    const StopToken ctx = run->stop.get_token();
    const Clock::time_point started = Clock::now();
    std::optional<Clock::time_point> lastRecheck;
    bool seenRecord = false;  // the member in use had a test record in this run
    std::string lastNow, lastTestedAt;
    int reads = 0;
    auto next = started + options_.pollPeriod;
    for (;;) {
      if (!sleepUntil(ctx, next)) return;
      next += options_.pollPeriod;
      if (auto now = Clock::now(); next <= now) next = now + options_.pollPeriod;

      auto group = readGroup(ctx);
      if (!group.ok()) continue;
      const Clock::time_point now = Clock::now();
      // No record: its dial failed since its last test, or (early in the
      // run) the first round has not finished yet.
      const bool broken =
          group->testedAt.empty() && (seenRecord || now - started >= kGroupRecheckGap);
      bool round = !group->testedAt.empty() && group->testedAt != lastTestedAt;
      if (broken && (!lastRecheck || now - *lastRecheck >= kGroupRecheckGap)) {
        lastRecheck = now;
        Logf("自动选择：节点 {} 没有响应，重新测速", group->now);
        Status st = ClashGroupRecheck(options_.clashPort, secretNow(), "proxy", run->groupURL,
                                      kGroupRecheckTimeout, ctx);
        if (ctx.stop_requested()) return;
        if (!st.ok()) Logf("自动选择：重新测速失败：{}", st.error().text());
        if (auto again = readGroup(ctx); again.ok()) group = std::move(again);
        round = true;
      }
      if (!group->testedAt.empty()) seenRecord = true;
      GroupSample sample;
      sample.now = group->now;
      if (round || ++reads % kDelaysEvery == 0) {
        if (auto delays = readDelays(ctx); delays.ok()) {
          sample.delays = std::move(delays).value();
          sample.tested = true;
        }
      }
      const bool changed = sample.now != lastNow;
      lastNow = group->now;
      lastTestedAt = group->testedAt;
      if (!changed && !sample.tested) continue;
      GroupCallback cb;
      {
        std::lock_guard lock(mu_);
        cb = onGroup_;
      }
      if (cb && !ctx.stop_requested()) cb(sample);
    }
  }

  std::string secretNow() {
    std::lock_guard lock(mu_);
    return secret_;
  }

  Result<ClashGroup> readGroup(const StopToken& ctx) {
    auto reply = ClashGet(options_.clashPort, "/proxies/proxy", secretNow(), kClashTimeout,
                          kMaxClashBody, ctx);
    if (!reply.ok()) return reply.error();
    if (reply->Status != 200) return Error(fmt::format("HTTP {}", reply->Status));
    return DecodeClashGroup(reply->Body);
  }

  Result<std::map<std::string, int64_t>> readDelays(const StopToken& ctx) {
    // The list of every outbound: the size of the subscription, not capped
    // like a poll's body.
    constexpr size_t kMaxProxiesBody = 64 * 1024 * 1024;
    auto reply =
        ClashGet(options_.clashPort, "/proxies", secretNow(), kClashTimeout, kMaxProxiesBody, ctx);
    if (!reply.ok()) return reply.error();
    if (reply->Status != 200 || reply->Truncated) {
      return Error(fmt::format("HTTP {}", reply->Status));
    }
    return DecodeClashDelays(reply->Body);
  }

  // One authenticated GET; ok only for status 200 (and, with a target, a
  // decodable body of at most 4 MiB).
  Status clashGet(const std::string& path, ClashTotals* target, const StopToken& ctx) {
    std::string secret;
    {
      std::lock_guard lock(mu_);
      secret = secret_;
    }
    auto reply = ClashGet(options_.clashPort, path, secret, kClashTimeout, kMaxClashBody, ctx);
    if (!reply.ok()) return reply.error();
    if (reply->Status != 200) return Error(fmt::format("HTTP {}", reply->Status));
    if (!target) return Status::Ok();
    auto totals = DecodeClashTotals(reply->Body);
    if (!totals.ok()) return totals.error();
    *target = *totals;
    return Status::Ok();
  }

  void spawn(const Run& run, std::function<void()> body) {
    std::lock_guard lock(tasksMu_);
    // Finished tasks of earlier runs are joined here (without waiting).
    tasks_.remove_if([](const std::unique_ptr<Task>& t) { return t->done.load(); });
    auto task = std::make_unique<Task>();
    task->run = run;
    Task* raw = task.get();
    raw->thread = JoiningThread([raw, body = std::move(body)] {
      body();
      raw->done.store(true);
    });
    tasks_.push_back(std::move(task));
  }

  const HelperClient client_;
  const EngineOptions options_;

  // mu_ guards every field below up to tasksMu_. Callbacks are copied under
  // it and called outside it. Never held together with tasksMu_.
  mutable std::mutex mu_;
  std::string secret_;  // the current run's Clash API secret; memory only
  bool running_ = false;
  std::string lastError_;
  Run cancel_;  // the current run and its context; null when stopped
  // Counts Stop calls, so that a Start learns that a Stop overtook it while
  // the helper was starting the core (the engine reads as stopped then).
  uint64_t stops_ = 0;
  StatusCallback onStatus_;
  TrafficCallback onTraffic_;
  GroupCallback onGroup_;
  bool watched_ = true;  // see SetTrafficWatched
  // Wakes a quiet tick's sleep when the figures become watched (with mu_).
  StopCondition pollWake_;

  // tasksMu_ guards tasks_: the threads of every run not yet joined.
  std::mutex tasksMu_;
  std::list<std::unique_ptr<Task>> tasks_;
};

}  // namespace

std::unique_ptr<Engine> NewEngine(HelperClient client, EngineOptions options) {
  return std::make_unique<EngineImpl>(std::move(client), options);
}

}  // namespace korvale
