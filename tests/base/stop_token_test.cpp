/*
 * Tests the stop primitives from the request up to the threads that obey it. A source hands out
 * tokens, a token carries the request to callbacks and condition waits, and JoiningThread requests
 * a stop and joins when it is destroyed or assigned over. Several tests rely on the order of
 * declaration: a thread declared after the objects it uses is joined before they go.
 */
#include "internal/core/base/stop_token.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvale {
namespace {

using namespace std::chrono_literals;

TEST(StopTokenTest, RequestIsMadeOnceAndSeenByEveryToken) {
  StopSource source;
  StopToken before = source.get_token();
  EXPECT_TRUE(before.stop_possible());
  EXPECT_FALSE(before.stop_requested());
  EXPECT_TRUE(source.request_stop());
  EXPECT_FALSE(source.request_stop());  // only the first call makes the request
  EXPECT_TRUE(before.stop_requested());
  EXPECT_TRUE(source.get_token().stop_requested());

  // A default token has no source: it can never be stopped, and a callback registered on it is
  // simply never run.
  StopToken never;
  EXPECT_FALSE(never.stop_possible());
  EXPECT_FALSE(never.stop_requested());
  bool ran = false;
  {
    StopCallback cb(never, [&] { ran = true; });
  }
  EXPECT_FALSE(ran);
}

TEST(StopTokenTest, CallbacksRunOnRequestInOrderOrAtOnceWhenLate) {
  StopSource source;
  std::vector<std::string> log;
  StopCallback first(source.get_token(), [&] { log.push_back("first"); });
  // The optional lets this callback be destroyed before the stop, while its neighbours stay
  // registered; the log must then skip it and keep their order.
  std::optional<StopCallback<std::function<void()>>> gone;
  gone.emplace(source.get_token(), [&] { log.push_back("deregistered"); });
  StopCallback second(source.get_token(), [&] { log.push_back("second"); });
  gone.reset();
  EXPECT_TRUE(log.empty());

  source.request_stop();
  EXPECT_EQ(log, (std::vector<std::string>{"first", "second"}));

  // Registered after the stop: runs inside the constructor.
  StopCallback late(source.get_token(), [&] { log.push_back("late"); });
  EXPECT_EQ(log.back(), "late");
}

// Destroying a callback while it runs on the stopping thread waits for it, so
// what the callback uses may be freed right after the destructor.
TEST(StopTokenTest, DeregistrationWaitsForARunningCallback) {
  StopSource source;
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  // The pause keeps the callback running while the main thread destroys it. If the destructor did
  // not wait, finished would still be false at the check.
  auto cb = std::make_unique<StopCallback<std::function<void()>>>(source.get_token(), [&] {
    entered = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  JoiningThread stopper([&] { source.request_stop(); });
  while (!entered) std::this_thread::yield();
  cb.reset();
  EXPECT_TRUE(finished);
}

// Here the destructor runs on the thread that is executing the callback, so waiting for the
// callback to end would wait forever. After the reset the lambda is gone too and must touch none
// of its captures.
TEST(StopTokenTest, CallbackMayDestroyItself) {
  StopSource source;
  std::unique_ptr<StopCallback<std::function<void()>>> cb;
  cb = std::make_unique<StopCallback<std::function<void()>>>(source.get_token(),
                                                             [&] { cb.reset(); });
  source.request_stop();
  EXPECT_EQ(cb, nullptr);
}

// The wait returns the predicate's value, so only the first case gives true; a stop and a passed
// deadline both give false.
TEST(StopTokenTest, ConditionWaitEndsOnPredicateStopOrDeadline) {
  enum class Wake { kPredicate, kStopBefore, kStopDuring, kDeadline };
  struct Case {
    const char* name;
    Wake wake;
    bool want;
  };
  const Case cases[] = {
      {"predicate", Wake::kPredicate, true},
      {"stop before the wait", Wake::kStopBefore, false},
      {"stop during the wait", Wake::kStopDuring, false},
      {"deadline", Wake::kDeadline, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StopSource source;
    StopCondition cv;
    std::mutex mu;
    bool ready = false;
    if (c.wake == Wake::kStopBefore) source.request_stop();
    JoiningThread waker;
    if (c.wake == Wake::kPredicate || c.wake == Wake::kStopDuring) {
      waker = JoiningThread([&, wake = c.wake] {
        std::this_thread::sleep_for(50ms);
        // This branch does not notify: the stop request alone has to wake the waiter.
        if (wake == Wake::kStopDuring) {
          source.request_stop();
          return;
        }
        {
          // The flag is set under the mutex the waiter holds while testing the predicate, so the
          // change cannot slip in between its test and its sleep.
          std::lock_guard lock(mu);
          ready = true;
        }
        cv.notify_all();
      });
    }
    auto started = std::chrono::steady_clock::now();
    // With 10 s as the limit and 5 s as the bound below, a wait that merely timed out fails the
    // test.
    auto limit = c.wake == Wake::kDeadline ? 100ms : 10s;
    std::unique_lock lock(mu);
    EXPECT_EQ(cv.wait_for(lock, source.get_token(), limit, [&] { return ready; }), c.want);
    EXPECT_TRUE(lock.owns_lock());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
}

// A stop that lands between the waiter's check and its sleep still wakes it:
// many short races, each of which would hang without the wake-up.
TEST(StopTokenTest, ConditionWaitMissesNoStop) {
  for (int i = 0; i < 500; ++i) {
    StopSource source;
    StopCondition cv;
    std::mutex mu;
    JoiningThread stopper([&] { source.request_stop(); });
    // Declared after the thread, so the mutex is released before the thread is joined.
    std::unique_lock lock(mu);
    EXPECT_FALSE(cv.wait(lock, source.get_token(), [] { return false; }));
  }
}

TEST(StopTokenTest, JoiningThreadStopsAndJoins) {
  std::atomic<int> stoppedRuns{0};
  // The callable takes a StopToken first, so JoiningThread passes its own; the lambda with an int
  // further down gets just the 7.
  auto loop = [&](StopToken stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    ++stoppedRuns;
  };
  {
    JoiningThread t(loop);
    // The second loop may already be running here, but nobody has asked it to stop, so the count
    // is exactly 1.
    t = JoiningThread(loop);  // assignment stops and joins the first
    EXPECT_EQ(stoppedRuns, 1);
  }
  EXPECT_EQ(stoppedRuns, 2);

  int plain = 0;
  {
    JoiningThread t([&](int n) { plain = n; }, 7);
  }
  EXPECT_EQ(plain, 7);
}

}  // namespace
}  // namespace korvale
