#include "tests/support/bounded.h"

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

namespace korvale::testkit {

BoundedCall::BoundedCall(std::function<void()> body) {
  std::promise<void> finished;
  done_ = finished.get_future();
  thread_ = std::thread([body = std::move(body), finished = std::move(finished)]() mutable {
    body();
    finished.set_value();
  });
}

BoundedCall::~BoundedCall() {
  if (thread_.joinable()) Join(std::chrono::seconds(10), "a call the test made in the background");
}

void BoundedCall::Join(std::chrono::milliseconds limit, const std::string& what) {
  if (!thread_.joinable()) return;
  if (done_.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not return within " << limit.count() << " ms";
    std::fflush(stdout);
    std::fflush(stderr);
    // The thread still uses the test's objects: nothing can be unwound safely.
    std::_Exit(1);
  }
  thread_.join();
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace korvale::testkit
