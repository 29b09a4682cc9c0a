// The engine against a scripted helper socket and a local Clash API.
#include "internal/core/link/engine.h"

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/link/recorder.h"
#include "tests/support/bounded.h"
#include "tests/support/fake_clash.h"
#include "tests/support/nodes.h"
#include "tests/support/scripted_helper.h"

namespace korvale {
namespace {

using enginetest::Recorder;
using enginetest::Statuses;
using testkit::ClashAnswer;
using testkit::ConnectionsBody;
using testkit::DefaultHelperReply;
using testkit::FakeClash;
using testkit::HelperReply;
using testkit::RefusingPort;
using testkit::ScriptedHelper;
using testkit::WaitUntil;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::string kSecret = "0123456789abcdef0123456789abcdef";

milliseconds since(Clock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - t);
}

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() : api(kSecret) {
    helper.SetHandler(
        [](std::optional<HelperCommand> cmd) { return DefaultHelperReply(cmd, kSecret); });
    options.clashPort = api.port();
    options.pollPeriod = milliseconds(40);
  }

  std::unique_ptr<Engine> makeEngine() {
    auto e = NewEngine(NewHelperClient(helper.path()), options);
    rec.attach(*e);
    return e;
  }

  std::vector<std::string> commandsOtherThanWatch() {
    std::vector<std::string> out;
    for (auto& c : helper.Commands()) {
      if (c != "watch") out.push_back(c);
    }
    return out;
  }

  ScriptedHelper helper;
  FakeClash api;
  EngineOptions options;
  Recorder rec;
};

TEST_F(EngineTest, AnOkStartIsALiveRunAndStopEndsIt) {
  // The helper answers "start" once the core is ready: the engine asks the
  // Clash API nothing before reporting the run.
  std::atomic<int> versionCalls{0};
  api.SetVersion([&] {
    ++versionCalls;
    return ClashAnswer{200, "{}"};
  });
  auto e = makeEngine();
  Status s = e->Start(testkit::TestNode(), DefaultSettings());
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_TRUE(e->Running());
  EXPECT_EQ(e->LastError(), "");
  EXPECT_EQ(rec.Statuses(), (Statuses{{true, ""}}));
  EXPECT_EQ(commandsOtherThanWatch(), (std::vector<std::string>{"start"}));
  EXPECT_EQ(versionCalls.load(), 0);
  ASSERT_TRUE(WaitUntil([&] { return helper.OpenHeld() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return api.ConnectionsRequests() >= 1; }));
  for (const std::string& auth : api.Authorizations()) EXPECT_EQ(auth, "Bearer " + kSecret);

  auto t0 = Clock::now();
  e->Stop();
  EXPECT_LT(since(t0), milliseconds(300));
  EXPECT_FALSE(e->Running());
  EXPECT_EQ(rec.Statuses(), (Statuses{{true, ""}, {false, ""}}));
  EXPECT_EQ(commandsOtherThanWatch(), (std::vector<std::string>{"start", "stop"}));
  // The watch connection closes at once, not at the next tick.
  EXPECT_TRUE(WaitUntil([&] { return helper.HeldClosedByClient() == 1; }, milliseconds(300)));
}

TEST_F(EngineTest, StartWhileRunningEndsTheOldRunWithoutAStop) {
  // The helper's start replaces the core it runs; the old run's watch and
  // report end here.
  auto e = makeEngine();
  ASSERT_TRUE(e->Start(testkit::TestNode(), DefaultSettings()).ok());
  ASSERT_TRUE(WaitUntil([&] { return helper.OpenHeld() == 1; }));
  ASSERT_TRUE(e->Start(testkit::TestNode(), DefaultSettings()).ok());
  EXPECT_EQ(rec.Statuses(), (Statuses{{true, ""}, {false, ""}, {true, ""}}));
  EXPECT_EQ(commandsOtherThanWatch(), (std::vector<std::string>{"start", "start"}));
  EXPECT_TRUE(
      WaitUntil([&] { return helper.HeldClosedByClient() == 1 && helper.OpenHeld() == 1; }));
  EXPECT_TRUE(e->Running());
}

TEST_F(EngineTest, RefusedStartLeavesTheEngineStoppedWithoutReports) {
  struct Case {
    HelperReply reply;
    std::string want;
  } cases[] = {
      {HelperReply::Answer(R"({"ok":false,"error":"内核启动失败：配置无效"})"),
       "网络组件启动失败：内核启动失败：配置无效"},
      {HelperReply::Answer(R"({"ok":false})"), "网络组件启动失败：网络组件拒绝了请求"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.want);
    helper.SetHandler([reply = tc.reply](std::optional<HelperCommand> cmd) {
      return cmd == HelperCommand::kStart ? reply : DefaultHelperReply(cmd, kSecret);
    });
    auto e = makeEngine();
    Status s = e->Start(testkit::TestNode(), DefaultSettings());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), tc.want);
    EXPECT_FALSE(e->Running());
  }
  EXPECT_EQ(rec.Statuses(), Statuses{});
  for (auto& c : helper.Commands()) EXPECT_NE(c, "watch");
}

TEST_F(EngineTest, StartWithoutHelperIsRecognisablyNotInstalled) {
  auto e = NewEngine(NewHelperClient(helper.path() + ".missing"), options);
  Status s = e->Start(testkit::TestNode(), DefaultSettings());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "网络组件启动失败：网络组件未安装");
  EXPECT_TRUE(s.error().is(ErrorKind::kNotInstalled));
}

// A Stop while the helper is still starting the core: the engine reads as
// stopped then, yet the start must not come to life afterwards.
TEST_F(EngineTest, StopWhileTheHelperStartsTheCoreEndsThatStart) {
  helper.SetHandler([](std::optional<HelperCommand> cmd) {
    HelperReply r = DefaultHelperReply(cmd, kSecret);
    if (cmd == HelperCommand::kStart) r.delay = milliseconds(300);
    return r;
  });
  auto e = makeEngine();
  auto start = std::async(std::launch::async,
                          [&] { return e->Start(testkit::TestNode(), DefaultSettings()); });
  ASSERT_TRUE(WaitUntil([&] { return !helper.Commands().empty(); }))
      << "the start never reached the helper";
  e->Stop();
  ASSERT_EQ(start.wait_for(milliseconds(3000)), std::future_status::ready)
      << "Start did not return after the helper answered";
  Status s = start.get();
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().is(ErrorKind::kCanceled)) << s.error().text();
  EXPECT_FALSE(e->Running());
  EXPECT_TRUE(rec.Statuses().empty());
  // The Stop's "stop" overtook the start; one more after it ends the core
  // the helper started anyway.
  EXPECT_EQ(commandsOtherThanWatch(), (std::vector<std::string>{"start", "stop", "stop"}));
}

TEST_F(EngineTest, TrafficRatesAreDifferencesOfTheTotalsAndNeverNegative) {
  // Totals per poll: the first sample gives rates 0; a total that goes back
  // (a restarted counter) gives 0 for that direction.
  const std::vector<std::pair<int64_t, int64_t>> totals = {
      {100, 1000}, {300, 1500}, {50, 1800}, {80, 1700}, {80, 1700}};
  api.SetConnections([totals](int n) {
    auto [up, down] = totals[std::min<size_t>(n, totals.size() - 1)];
    return ClashAnswer{200, ConnectionsBody(up, down)};
  });
  auto e = makeEngine();
  ASSERT_TRUE(e->Start(testkit::TestNode(), DefaultSettings()).ok());
  ASSERT_TRUE(WaitUntil([&] { return rec.Traffic().size() >= totals.size(); }));
  e->Stop();
  auto got = rec.Traffic();
  const std::vector<std::pair<int64_t, int64_t>> wantRates = {
      {0, 0}, {200, 500}, {0, 300}, {30, 0}, {0, 0}};
  for (size_t i = 0; i < totals.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].UpRate, wantRates[i].first);
    EXPECT_EQ(got[i].DownRate, wantRates[i].second);
    EXPECT_EQ(got[i].TotalUp, totals[i].first);
    EXPECT_EQ(got[i].TotalDown, totals[i].second);
  }
}

TEST_F(EngineTest, FourteenFailedPollsAreForgivenFifteenLoseTheCore) {
  api.SetConnections([](int n) {
    return n < 14 ? ClashAnswer{500, ""} : ClashAnswer{200, ConnectionsBody(1, 2)};
  });
  {
    auto e = makeEngine();
    ASSERT_TRUE(e->Start(testkit::TestNode(), DefaultSettings()).ok());
    ASSERT_TRUE(WaitUntil([&] { return !rec.Traffic().empty(); }));
    EXPECT_TRUE(e->Running());
    EXPECT_EQ(rec.Traffic()[0].UpRate, 0);  // the first good sample is a first sample
    e->Stop();
  }
  rec.statuses.clear();
  // Fifteen in a row, of every kind of failure, end the run.
  struct Case {
    const char* name;
    ClashAnswer answer;
  } cases[] = {
      {"HTTP 500", {500, ""}},
      {"not JSON", {200, "<html>"}},
      {"total of the wrong type", {200, R"({"uploadTotal":"1","downloadTotal":2})"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeClash failing(kSecret);
    failing.SetConnections([answer = tc.answer](int) { return answer; });
    options.clashPort = failing.port();
    Recorder r;
    auto e = NewEngine(NewHelperClient(helper.path()), options);
    r.attach(*e);
    ASSERT_TRUE(e->Start(testkit::TestNode(), DefaultSettings()).ok());
    ASSERT_TRUE(WaitUntil([&] { return r.Statuses().size() == 2; }));
    EXPECT_FALSE(e->Running());
    EXPECT_EQ(failing.ConnectionsRequests(), 15);
    EXPECT_EQ(r.Statuses(), (Statuses{{true, ""}, {false, "代理内核已退出"}}));
    EXPECT_EQ(e->LastError(), "代理内核已退出");
    EXPECT_TRUE(r.Traffic().empty());
    EXPECT_EQ(commandsOtherThanWatch().back(), "stop");
  }
}

// A hidden window's figures: read every quietPollPeriod, back to every
// pollPeriod while polls fail, so that a lost core is still noticed in time.
TEST_F(EngineTest, UnwatchedTrafficIsPolledSeldomButALostCoreIsStillNoticed) {
  options.quietPollPeriod = std::chrono::seconds(1);
  std::atomic<bool> failing{false};
  api.SetConnections([&failing](int n) {
    return failing ? ClashAnswer{500, ""} : ClashAnswer{200, ConnectionsBody(n, n)};
  });
  auto e = makeEngine();
  ASSERT_TRUE(e->Start(testkit::TestNode(), DefaultSettings()).ok());
  ASSERT_TRUE(WaitUntil([&] { return rec.Traffic().size() >= 2; }));
  e->SetTrafficWatched(false);
  const int before = api.ConnectionsRequests();
  const auto unwatched = Clock::now();
  // One poll may have been under way; the next two are quiet ticks.
  ASSERT_TRUE(
      WaitUntil([&] { return api.ConnectionsRequests() >= before + 3; }, std::chrono::seconds(30)));
  EXPECT_GE(since(unwatched), milliseconds(1000));

  failing = true;
  const auto failed = Clock::now();
  ASSERT_TRUE(WaitUntil([&] { return rec.Statuses().size() == 2; }, std::chrono::seconds(60)));
  EXPECT_EQ(rec.Statuses().back(), (std::pair<bool, std::string>{false, "代理内核已退出"}));
  // Fifteen quiet ticks would take fifteen seconds; after the first failure
  // the retries go at the normal pace.
  EXPECT_LT(since(failed), milliseconds(10000));
}

// Shown again, the figures are read at once, and the rates of that sample
// are the average over the quiet gap, not the whole gap's bytes in one tick.
TEST_F(EngineTest, WatchedAgainPollsAtOnceWithRatesAveragedOverTheGap) {
  options.quietPollPeriod = std::chrono::hours(1);
  const auto t0 = Clock::now();
  // 1000 bytes down and 100 up per poll period, as the time goes.
  api.SetConnections([t0](int) {
    const int64_t ticks = since(t0) / milliseconds(40);
    return ClashAnswer{200, ConnectionsBody(100 * ticks, 1000 * ticks)};
  });
  auto e = makeEngine();
  ASSERT_TRUE(e->Start(testkit::TestNode(), DefaultSettings()).ok());
  ASSERT_TRUE(WaitUntil([&] { return rec.Traffic().size() >= 2; }));
  e->SetTrafficWatched(false);
  // Whatever poll was under way has reported.
  ASSERT_TRUE(WaitUntil([&] {
    const size_t n = rec.Traffic().size();
    std::this_thread::sleep_for(milliseconds(200));
    return rec.Traffic().size() == n;
  }));
  const size_t quiet = rec.Traffic().size();
  std::this_thread::sleep_for(milliseconds(400));  // ten ticks' worth of traffic
  EXPECT_EQ(rec.Traffic().size(), quiet);
  e->SetTrafficWatched(true);
  ASSERT_TRUE(WaitUntil([&] { return rec.Traffic().size() > quiet; }));
  const LiveTraffic after = rec.Traffic()[quiet];
  e->Stop();
  EXPECT_GE(after.TotalDown - rec.Traffic()[quiet - 1].TotalDown, 10000);
  EXPECT_GT(after.DownRate, 0);
  EXPECT_LE(after.DownRate, 3000);  // one tick would say 10000 or more
}

TEST_F(EngineTest, AnswersOverFourMiBAreFailedPolls) {
  // Valid JSON either way; only the size differs.
  auto padded = [](int64_t up, size_t size) {
    std::string body = R"({"uploadTotal":)" + std::to_string(up) + R"(,"downloadTotal":9,"pad":")";
    return body + std::string(size - body.size() - 2, 'x') + "\"}";
  };
  const std::string over = padded(1, 4 * 1024 * 1024 + 1);
  const std::string atCap = padded(7, 4 * 1024 * 1024);
  api.SetConnections([over, atCap](int n) { return ClashAnswer{200, n == 0 ? over : atCap}; });
  auto e = makeEngine();
  ASSERT_TRUE(e->Start(testkit::TestNode(), DefaultSettings()).ok());
  ASSERT_TRUE(WaitUntil([&] { return !rec.Traffic().empty(); }, std::chrono::seconds(30)));
  e->Stop();
  // The oversized first answer gave no report; the next one is the first sample.
  LiveTraffic first = rec.Traffic()[0];
  EXPECT_EQ(first.TotalUp, 7);
  EXPECT_EQ(first.UpRate, 0);
}

TEST_F(EngineTest, HelperGoingAwayEndsTheRunWithoutWaitingForThePoller) {
  options.pollPeriod = std::chrono::hours(1);  // only the watch can notice
  auto e = makeEngine();
  // The application's reaction to a loss may call back into the engine.
  std::atomic<bool> reentered{false};
  e->SetCallbacks(
      [&](bool running, std::string message) {
        std::lock_guard lock(rec.mu);
        rec.statuses.emplace_back(running, message);
        if (!running) {
          reentered = !e->Running() && e->LastError() == message;
          e->Stop();  // a stopped engine: no second report
        }
      },
      nullptr);
  ASSERT_TRUE(e->Start(testkit::TestNode(), DefaultSettings()).ok());
  ASSERT_TRUE(WaitUntil([&] { return helper.OpenHeld() == 1; }));
  auto t0 = Clock::now();
  helper.DropConnections();
  ASSERT_TRUE(WaitUntil([&] { return rec.Statuses().size() == 2; }, milliseconds(1000)));
  EXPECT_LT(since(t0), milliseconds(500));
  EXPECT_EQ(rec.Statuses()[1], (std::pair<bool, std::string>{false, "网络组件连接已断开"}));
  EXPECT_TRUE(reentered);
  EXPECT_FALSE(e->Running());
  EXPECT_EQ(e->LastError(), "网络组件连接已断开");
  // The helper is told to stop (once by the loss, once by the callback's Stop).
  EXPECT_EQ(commandsOtherThanWatch(), (std::vector<std::string>{"start", "stop", "stop"}));

  // A new start clears the reason of the old loss.
  ASSERT_TRUE(e->Start(testkit::TestNode(), DefaultSettings()).ok());
  EXPECT_EQ(e->LastError(), "");
}

TEST_F(EngineTest, WatchRefusalEndsTheRunWithItsText) {
  struct Case {
    HelperReply watch;
    std::string want;
  } cases[] = {
      {HelperReply::Answer(R"({"ok":false,"error":"未知命令"})"), "未知命令"},
      {HelperReply::Answer(R"({"ok":false})"), "网络组件连接已断开"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.want);
    helper.SetHandler([watch = tc.watch](std::optional<HelperCommand> cmd) {
      return cmd == HelperCommand::kWatch ? watch : DefaultHelperReply(cmd, kSecret);
    });
    Recorder r;
    auto e = NewEngine(NewHelperClient(helper.path()), options);
    r.attach(*e);
    ASSERT_TRUE(e->Start(testkit::TestNode(), DefaultSettings()).ok());
    // The loss is reported by the watch's own thread, maybe after Start returned.
    ASSERT_TRUE(WaitUntil([&] { return r.Statuses().size() >= 2; }));
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(r.Statuses(), (Statuses{{true, ""}, {false, tc.want}}));
    EXPECT_EQ(e->LastError(), tc.want);
    EXPECT_FALSE(e->Running());
  }
}

TEST_F(EngineTest, StopOnAStoppedEngineStillTellsTheHelper) {
  auto e = makeEngine();
  e->Stop();
  e->Stop();
  EXPECT_EQ(helper.Commands(), (std::vector<std::string>{"stop", "stop"}));
  EXPECT_EQ(rec.Statuses(), Statuses{});
}

TEST_F(EngineTest, StoppingDuringAHangingPollReturnsAtOnce) {
  api.SetConnections([](int) {
    return ClashAnswer{200, ConnectionsBody(1, 1), milliseconds(2500)};
  });
  auto e = makeEngine();
  ASSERT_TRUE(e->Start(testkit::TestNode(), DefaultSettings()).ok());
  ASSERT_TRUE(WaitUntil([&] { return api.ConnectionsRequests() == 1; }));
  auto t0 = Clock::now();
  e->Stop();
  e.reset();  // joins the run's threads
  EXPECT_LT(since(t0), milliseconds(500));
  EXPECT_TRUE(rec.Traffic().empty());  // the cut-off poll reports nothing
}

TEST_F(EngineTest, ExactlyOneReportEndsARunWhateverEndsIt) {
  // The helper going away and the user stopping race each other.
  auto e = makeEngine();
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    rec.statuses.clear();
    ASSERT_TRUE(e->Start(testkit::TestNode(), DefaultSettings()).ok());
    ASSERT_TRUE(WaitUntil([&] { return helper.OpenHeld() == 1; }));
    std::thread dropper([&] { helper.DropConnections(); });
    e->Stop();
    dropper.join();
    ASSERT_TRUE(WaitUntil([&] { return helper.OpenHeld() == 0; }));
    std::this_thread::sleep_for(milliseconds(20));
    auto st = rec.Statuses();
    // (the first round has no earlier run; later ones begin with the start's own report)
    ASSERT_EQ(st.size(), 2u);
    EXPECT_EQ(st[0], (std::pair<bool, std::string>{true, ""}));
    EXPECT_FALSE(st[1].first);
    EXPECT_FALSE(e->Running());
  }
}

}  // namespace
}  // namespace korvale
