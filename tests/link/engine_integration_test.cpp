// The helper client and the engine against the real helper process (its test
// build, in a network namespace of its own) running the real core. The engine
// polls the core's Clash API on 127.0.0.1:19090, so everything that starts the
// engine's threads runs on a thread that has joined the helper's namespace.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/core/link/engine.h"
#include "internal/core/link/helper_client.h"
#include "tests/helper/helper_run.h"
#include "tests/link/recorder.h"

namespace korvale {
namespace {

using enginetest::Recorder;
using testhelper::Core;
using testhelper::Eventually;
using testhelper::HelperRun;
using testhelper::RunOptions;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

// Runs `fn` to its end on a new thread inside the network namespace of `pid`.
// Threads that `fn` starts inherit the namespace.
template <typename Fn>
auto inNamespaceOf(pid_t pid, Fn fn) -> decltype(fn()) {
  return std::async(std::launch::async,
                    [pid, fn] {
                      int fd = ::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(),
                                      O_RDONLY | O_CLOEXEC);
                      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) std::abort();
                      ::close(fd);
                      return fn();
                    })
      .get();
}

class RealHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    Status s = helper.Start();
    ASSERT_TRUE(s.ok()) << "the real helper did not start: " << s.error().text() << "\n"
                        << helper.HelperStderr();
    client = NewHelperClient(helper.socketPath());
    engine = NewEngine(client);
    rec.attach(*engine);
  }
  void TearDown() override { engine.reset(); }

  pid_t helperPid() { return helper.process()->pid(); }
  korvale::Status startEngine() {
    return inNamespaceOf(helperPid(), [this] {
      return engine->Start(HelperRun::TestNode(), HelperRun::TestSettings());
    });
  }

  HelperRun helper{RunOptions{}};  // the real core
  HelperClient client;
  std::unique_ptr<Engine> engine;
  Recorder rec;
};

TEST_F(RealHelper, AnIdleHelperAnswersPingStopAndProxyOff) {
  auto info = client.Ping();
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_EQ(info->Protocol, 1);
  EXPECT_EQ(info->Version, "1.0.0");
  EXPECT_FALSE(info->Running);
  EXPECT_TRUE(client.Stop().ok());
  EXPECT_TRUE(client.ProxyOff().ok());
}

TEST_F(RealHelper, RunStartsPollsAndStopsTheCore) {
  korvale::Status s = startEngine();
  ASSERT_TRUE(s.ok()) << s.error().text() << "\n" << helper.HelperLog();
  EXPECT_TRUE(engine->Running());
  ASSERT_EQ(rec.Statuses().size(), 1u);
  EXPECT_EQ(rec.Statuses().at(0), (std::pair<bool, std::string>{true, ""}));
  auto info = client.Ping();
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->Running);
  EXPECT_GT(info->PID, 0);

  // Samples of the real core's counters, once a second; the first has rates 0.
  ASSERT_TRUE(Eventually([&] { return rec.Traffic().size() >= 2; }, 5s));
  {
    std::lock_guard lock(rec.mu);
    EXPECT_EQ(rec.traffic[0].UpRate, 0);
    EXPECT_EQ(rec.traffic[0].DownRate, 0);
    for (const LiveTraffic& t : rec.traffic) {
      EXPECT_GE(t.UpRate, 0);
      EXPECT_GE(t.DownRate, 0);
    }
  }

  auto t0 = Clock::now();
  engine->Stop();
  EXPECT_LT(Clock::now() - t0, 5s);  // the helper stops the core within its grace
  EXPECT_FALSE(engine->Running());
  ASSERT_EQ(rec.Statuses().size(), 2u);
  EXPECT_EQ(rec.Statuses().at(1), (std::pair<bool, std::string>{false, ""}));
  auto after = client.Ping();
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(after->Running);
}

TEST_F(RealHelper, StartWhileRunningReplacesTheCore) {
  ASSERT_TRUE(startEngine().ok());
  auto first = client.Ping();
  ASSERT_TRUE(first.ok());
  korvale::Status s = startEngine();
  ASSERT_TRUE(s.ok()) << s.error().text();
  auto second = client.Ping();
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->Running);
  EXPECT_NE(second->PID, first->PID);
  ASSERT_EQ(rec.Statuses().size(), 3u);
  EXPECT_EQ(rec.Statuses().at(1), (std::pair<bool, std::string>{false, ""}));
  EXPECT_EQ(rec.Statuses().at(2), (std::pair<bool, std::string>{true, ""}));
}

TEST_F(RealHelper, RefusedStartCarriesTheHelpersText) {
  Node broken = HelperRun::TestNode();
  broken.Protocol = "shadowsocks";  // no outbound for it: the helper refuses
  korvale::Status s =
      inNamespaceOf(helperPid(), [&] { return engine->Start(broken, HelperRun::TestSettings()); });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text().rfind("网络组件启动失败：", 0), 0u) << s.error().text();
  EXPECT_GT(s.error().text().size(), std::string("网络组件启动失败：").size());
  EXPECT_FALSE(engine->Running());
  EXPECT_EQ(rec.Statuses().size(), 0u);
}

// The watch connection is opened by the run's own thread right after the
// start; by the first traffic sample (a second later) it has been answered.
#define WAIT_FOR_THE_WATCH() ASSERT_TRUE(Eventually([&] { return rec.Traffic().size() >= 1; }, 5s))

TEST_F(RealHelper, KilledHelperEndsTheRunAtOnce) {
  ASSERT_TRUE(startEngine().ok());
  WAIT_FOR_THE_WATCH();
  auto t0 = Clock::now();
  helper.Kill();
  ASSERT_TRUE(Eventually([&] { return rec.Statuses().size() == 2; }, 5s));
  // The watch notices, not the poller (which needs 15 failed polls, 15 s).
  EXPECT_LT(Clock::now() - t0, 3s);
  EXPECT_EQ(rec.Statuses().at(1), (std::pair<bool, std::string>{false, "网络组件连接已断开"}));
  EXPECT_EQ(engine->LastError(), "网络组件连接已断开");
  EXPECT_FALSE(engine->Running());
  // Nothing is left to stop: an absent helper counts as stopped.
  engine->Stop();
  EXPECT_EQ(rec.Statuses().size(), 2u);
  EXPECT_TRUE(client.Ping().error().is(ErrorKind::kNotInstalled));
}

TEST_F(RealHelper, TheWatchKeepsTheCoreAliveAndItsEndStopsIt) {
  // With the engine gone (its watch closed, no "stop"), the helper stops the
  // core by itself after its idle delay.
  ASSERT_TRUE(startEngine().ok());
  auto running = client.Ping();
  ASSERT_TRUE(running.ok() && running->Running);
  WAIT_FOR_THE_WATCH();
  engine.reset();
  EXPECT_TRUE(Eventually(
      [&] {
        auto info = client.Ping();
        return info.ok() && !info->Running;
      },
      10s))
      << helper.HelperLog();
}

}  // namespace
}  // namespace korvale
