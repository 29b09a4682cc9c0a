// Pings and watch connections are served while a long "start" holds the
// operation lock. The timing figures are measured in bench/helper_load_bench.
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/helper/helper_run.h"

namespace korvale::testhelper {
namespace {

TEST(Load, PingsAndWatchersDuringALongStart) {
  HelperRun helper{
      RunOptions{.core = Core::kFake, .fakeMode = "noapi\n", .timings = {{"clashWaitMs", 4000}}}};
  KT_ASSERT_OK(helper.Start());
  std::vector<int> watchers;
  for (int i = 0; i < 50; ++i) {
    int fd = helper.OpenWatch();
    ASSERT_GE(fd, 0) << "watcher " << i;
    watchers.push_back(fd);
  }
  // Runs on its own thread because this call blocks until the start fails. The future is declared
  // after the helper, so an early return from a failed assertion waits for the call before the
  // helper it uses is destroyed.
  auto start = std::async(std::launch::async, [&] {
    return helper.Start(HelperRun::TestNode(), HelperRun::TestSettings());
  });
  // Pinging before the core is reported running could miss the wait under test. The 3 s limit
  // stays below the 4000 ms of clashWaitMs.
  ASSERT_TRUE(Eventually(
      [&] {
        return helper.Call({{"cmd", "ping"}}).value("running", false);
      },
      std::chrono::seconds(3)));

  std::atomic<int> answered{0};
  std::vector<std::thread> pingers;
  for (int i = 0; i < 200; ++i) {
    pingers.emplace_back([&] {
      if (helper.Call({{"cmd", "ping"}}, std::chrono::seconds(3)).value("ok", false)) ++answered;
    });
  }
  for (auto& t : pingers) t.join();
  EXPECT_EQ(answered.load(), 200);
  // A zero wait only polls: timeout means the start has not returned, so all 200 joined pings
  // overlapped it.
  EXPECT_EQ(start.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the pings should have been answered while the start was still waiting";
  EXPECT_EQ(start.get().value("error", ""), "等待 Clash API 超时");
  for (int fd : watchers) ::close(fd);
}

}  // namespace
}  // namespace korvale::testhelper
