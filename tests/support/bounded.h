// Waiting in tests, always with a limit of its own.
//
// A call a test makes on a thread of its own while it does something else (a
// quit, a change, a release), and then waits for with a limit of its own.
//
// A call that is still running at its limit is a fault of the code under
// test (a stop that does not cancel, a lock that is never released): the test
// fails with `what` and the process ends at once, so the report says what did
// not happen instead of ctest's time limit saying nothing.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace korvale::testkit {

// Polls `pred` every few milliseconds until it holds or `limit` passes; the
// caller's assertion says what did not happen.
bool WaitUntil(const std::function<bool()>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(5));

class BoundedCall {
 public:
  explicit BoundedCall(std::function<void()> body);
  // Waits as Join(10 s, ...) would, unless Join has been called.
  ~BoundedCall();
  BoundedCall(const BoundedCall&) = delete;
  BoundedCall& operator=(const BoundedCall&) = delete;

  // Returns once the body has finished; see above for a body that does not
  // within `limit`.
  void Join(std::chrono::milliseconds limit, const std::string& what);

 private:
  std::future<void> done_;
  std::thread thread_;
};

}  // namespace korvale::testkit
