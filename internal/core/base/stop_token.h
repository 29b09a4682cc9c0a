// Cooperative cancellation and joining threads: StopSource, StopToken,
// StopCallback, StopCondition and JoiningThread.
//
// The C++ library of the Mac toolchains we build with keeps std::jthread and
// <stop_token> behind an experimental switch, so the tree uses these instead.
// They follow the standard types' names and behaviour, which the callers rely
// on:
//
// - StopSource::request_stop() sets the stop state once and runs every
//   registered callback on the calling thread, in registration order, before
//   it returns; it returns true only for the call that made the request.
// - A StopCallback registered after the stop was requested runs at once, on
//   the registering thread, inside the constructor.
// - Destroying a StopCallback deregisters it; if its callback is running on
//   another thread at that moment, the destructor waits for it to return (so
//   what the callback touches may be freed right after). A callback may
//   destroy its own StopCallback without deadlock.
// - A default-constructed StopToken never stops (stop_possible() is false).
// - StopCondition is a condition variable whose waits also end when a stop
//   is requested on the given token; the waiter's lock is held when the wait
//   returns, and the result is the predicate's last value.
// - JoiningThread requests a stop and joins on destruction and on move
//   assignment; its function may take a StopToken as its first argument.
//
// Callbacks must not throw (as with the standard types, a throwing callback
// ends the program). Every member is safe to call from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace korvale {

namespace stop_detail {

struct CallbackNode {
  virtual void Invoke() noexcept = 0;
  std::list<CallbackNode*>::iterator pos;
  bool registered = false;

 protected:
  ~CallbackNode() = default;
};

// The shared stop state; callbacks are guarded by mu.
struct State {
  std::atomic<bool> stopped{false};
  std::mutex mu;
  std::condition_variable callbackDone;  // signalled when `running` returns
  std::list<CallbackNode*> callbacks;
  CallbackNode* running = nullptr;
  std::thread::id runner;

  bool RequestStop() {
    std::unique_lock lock(mu);
    if (stopped.load(std::memory_order_relaxed)) return false;
    stopped.store(true, std::memory_order_release);
    runner = std::this_thread::get_id();
    while (!callbacks.empty()) {
      CallbackNode* node = callbacks.front();
      callbacks.pop_front();
      node->registered = false;
      running = node;
      lock.unlock();
      node->Invoke();
      lock.lock();
      running = nullptr;
      callbackDone.notify_all();
    }
    return true;
  }

  // False when the stop was already requested: the caller runs the callback.
  bool Register(CallbackNode* node) {
    std::lock_guard lock(mu);
    if (stopped.load(std::memory_order_relaxed)) return false;
    node->pos = callbacks.insert(callbacks.end(), node);
    node->registered = true;
    return true;
  }

  void Deregister(CallbackNode* node) {
    std::unique_lock lock(mu);
    if (node->registered) {
      callbacks.erase(node->pos);
      node->registered = false;
      return;
    }
    if (running == node && runner != std::this_thread::get_id()) {
      callbackDone.wait(lock, [&] { return running != node; });
    }
  }
};

}  // namespace stop_detail

class StopToken {
 public:
  StopToken() = default;

  bool stop_requested() const noexcept {
    return state_ && state_->stopped.load(std::memory_order_acquire);
  }
  bool stop_possible() const noexcept { return state_ != nullptr; }

 private:
  friend class StopSource;
  template <class F>
  friend class StopCallback;
  explicit StopToken(std::shared_ptr<stop_detail::State> state) : state_(std::move(state)) {}

  std::shared_ptr<stop_detail::State> state_;
};

class StopSource {
 public:
  StopSource() : state_(std::make_shared<stop_detail::State>()) {}

  bool request_stop() const { return state_ && state_->RequestStop(); }
  bool stop_requested() const noexcept {
    return state_ && state_->stopped.load(std::memory_order_acquire);
  }
  StopToken get_token() const { return StopToken(state_); }

 private:
  std::shared_ptr<stop_detail::State> state_;
};

template <class F>
class StopCallback final : private stop_detail::CallbackNode {
 public:
  template <class G>
  StopCallback(const StopToken& token, G&& fn) : fn_(std::forward<G>(fn)), state_(token.state_) {
    if (state_ && !state_->Register(this)) {
      state_.reset();
      fn_();
    }
  }
  StopCallback(const StopCallback&) = delete;
  StopCallback& operator=(const StopCallback&) = delete;
  ~StopCallback() {
    if (state_) state_->Deregister(this);
  }

 private:
  void Invoke() noexcept override { fn_(); }

  F fn_;
  std::shared_ptr<stop_detail::State> state_;
};

template <class G>
StopCallback(const StopToken&, G) -> StopCallback<G>;

// A condition variable that a stop request also wakes. Waiters must change
// the predicate's state under the lock they pass, as with any condition
// variable; notify_* may be called with or without that lock.
class StopCondition {
 public:
  void notify_one() {
    std::lock_guard lock(mu_);
    cv_.notify_one();
  }
  void notify_all() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

  template <class Lock, class Pred>
  bool wait(Lock& lock, const StopToken& stop, Pred pred) {
    return waitImpl(lock, stop, static_cast<const std::chrono::steady_clock::time_point*>(nullptr),
                    std::move(pred));
  }

  template <class Lock, class Clock, class Duration, class Pred>
  bool wait_until(Lock& lock, const StopToken& stop,
                  const std::chrono::time_point<Clock, Duration>& until, Pred pred) {
    return waitImpl(lock, stop, &until, std::move(pred));
  }

  template <class Lock, class Rep, class Period, class Pred>
  bool wait_for(Lock& lock, const StopToken& stop, const std::chrono::duration<Rep, Period>& d,
                Pred pred) {
    return wait_until(lock, stop, std::chrono::steady_clock::now() + d, std::move(pred));
  }

 private:
  // The stop flag is read under mu_, and the stop callback notifies under
  // mu_, so a stop between the check and the wait is not lost. mu_ is never
  // held while the caller's lock is taken, so the callback cannot deadlock
  // with a waiter that holds the caller's lock.
  template <class Lock, class TimePoint, class Pred>
  bool waitImpl(Lock& lock, const StopToken& stop, const TimePoint* until, Pred pred) {
    StopCallback wake(stop, [this] { notify_all(); });
    while (!pred()) {
      std::unique_lock own(mu_);
      if (stop.stop_requested()) return false;
      lock.unlock();
      bool timedOut = false;
      if (until) {
        timedOut = cv_.wait_until(own, *until) == std::cv_status::timeout;
      } else {
        cv_.wait(own);
      }
      own.unlock();
      lock.lock();
      if (timedOut) return pred();
    }
    return true;
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
};

// A thread that requests a stop and joins when destroyed or assigned to.
class JoiningThread {
 public:
  JoiningThread() = default;

  template <class F, class... Args,
            class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, JoiningThread>>>
  explicit JoiningThread(F&& fn, Args&&... args) {
    if constexpr (std::is_invocable_v<std::decay_t<F>, StopToken, std::decay_t<Args>...>) {
      thread_ = std::thread(std::forward<F>(fn), source_.get_token(), std::forward<Args>(args)...);
    } else {
      thread_ = std::thread(std::forward<F>(fn), std::forward<Args>(args)...);
    }
  }

  JoiningThread(JoiningThread&&) noexcept = default;
  JoiningThread& operator=(JoiningThread&& other) noexcept {
    if (this != &other) {
      stopAndJoin();
      thread_ = std::move(other.thread_);
      source_ = std::move(other.source_);
    }
    return *this;
  }
  JoiningThread(const JoiningThread&) = delete;
  JoiningThread& operator=(const JoiningThread&) = delete;
  ~JoiningThread() { stopAndJoin(); }

  bool joinable() const noexcept { return thread_.joinable(); }
  void join() { thread_.join(); }
  void detach() { thread_.detach(); }
  bool request_stop() { return source_.request_stop(); }
  StopSource get_stop_source() const { return source_; }
  StopToken get_stop_token() const { return source_.get_token(); }

 private:
  void stopAndJoin() {
    if (thread_.joinable()) {
      source_.request_stop();
      thread_.join();
    }
  }

  StopSource source_;
  std::thread thread_;
};

}  // namespace korvale
