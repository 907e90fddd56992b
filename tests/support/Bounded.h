// Time-bounded waiting for tests that use real threads, so that a test that would hang fails (or,
// for a thread that cannot be abandoned, aborts with a message) instead of stalling the run.
//
// Header-only. What is here:
// - kWaitBound: the bound of every wait in a test.
// - waitUntil: polls a condition until it holds, at most for a bound.
// - Gate: a one-shot latch any thread may open and any thread may wait on, with a bound.
// - BoundedThread: a thread running a body once, waited for with a bound.
// - AsyncGet: future::get() on a thread of its own, so the test can wait for it with a bound.
// - futureErrorCode: the std::future_errc a waiter received.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "dispatch/SharedState.h"

namespace qel::testing {

// The bound of every wait in a test; generous, since a wait only runs out when something is wrong.
inline constexpr std::chrono::seconds kWaitBound{20};

// Polls `condition` until it holds or `bound` has passed; returns whether it held. Synchronises on
// a counter or flag the condition reads, never on time.
template <class Condition>
bool waitUntil(Condition&& condition, std::chrono::milliseconds bound = kWaitBound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// A one-shot latch: closed when made; open() opens it for good and wakes every waiter.
// Threads: any thread may call any operation, also at the same time.
// Blocking: only wait() blocks, and at most for its bound.
// Destruction: a waiter that saw the gate open may destroy it at once. open() notifies while it
// still holds the lock, so it never touches the gate after the waiter could see the flag.
class Gate {
 public:
  // Opens the gate and wakes every waiter; opening it again changes nothing.
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cond_.notify_all();
  }
  // Blocks until the gate is open; false when `bound` ran out first.
  bool wait(std::chrono::milliseconds bound = kWaitBound) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, bound, [this] { return open_; });
  }
  // Returns at once whether the gate is open.
  bool isOpen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cond_;
  bool open_ = false;  // guarded by mutex_
};

// Runs `body` once on a thread of its own, started by the constructor.
// Threads: the test's thread owns it; finished() and finishWithin() are for that thread.
// Blocking: finishWithin() waits for the body at most for its bound and joins the thread once the
// body has returned.
// Destruction: waits for the body like finishWithin(); when the bound runs out first it prints
// `name` and aborts the test binary, since the body refers to the test's locals and a thread
// blocked for good can neither be abandoned safely nor joined.
class BoundedThread {
 public:
  explicit BoundedThread(std::function<void()> body, const char* name = "a test thread")
      : name_(name), done_(std::make_shared<Gate>()), thread_([body = std::move(body), done = done_] {
          body();
          done->open();
        }) {}
  BoundedThread(const BoundedThread&) = delete;
  BoundedThread& operator=(const BoundedThread&) = delete;
  ~BoundedThread() {
    if (!finishWithin()) {
      std::fprintf(stderr, "%s did not finish within %lld s: aborting\n", name_,
                   static_cast<long long>(kWaitBound.count()));
      std::abort();
    }
  }

  // Returns at once whether the body has returned.
  bool finished() const { return done_->isOpen(); }
  // Blocks until the body has returned and joins the thread; false when `bound` ran out first.
  bool finishWithin(std::chrono::milliseconds bound = kWaitBound) {
    if (!thread_.joinable()) return true;
    if (!done_->wait(bound)) return false;
    thread_.join();
    return true;
  }

 private:
  const char* name_;
  std::shared_ptr<Gate> done_;
  std::thread thread_;  // last: starts once the fields above exist
};

// Calls get() on `future` once, on a thread of its own, so the test can wait for it with a bound.
// Threads: the test's thread owns it; result() and error() are valid once finishWithin() returned
// true. Blocking and destruction: those of its BoundedThread (the destructor aborts the binary
// when get() has not returned within the bound).
template <class T>
class AsyncGet {
  using Stored = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

 public:
  explicit AsyncGet(proglibs::threading::future<T> future)
      : future_(std::move(future)), thread_([this] {
          try {
            if constexpr (std::is_void_v<T>) {
              future_.get();
              result_ = true;
            } else {
              result_.emplace(future_.get());
            }
          } catch (...) {
            error_ = std::current_exception();
          }
        }) {}

  // Blocks until get() has returned or thrown; false when `bound` ran out first.
  bool finishWithin(std::chrono::milliseconds bound = kWaitBound) { return thread_.finishWithin(bound); }
  // Returns at once whether get() has returned or thrown.
  bool finished() const { return thread_.finished(); }
  // What get() returned (true for a future<void>); empty when it threw.
  Stored& result() { return result_; }
  // What get() threw; empty when it returned.
  std::exception_ptr error() const { return error_; }

 private:
  proglibs::threading::future<T> future_;
  Stored result_{};
  std::exception_ptr error_;
  BoundedThread thread_;  // last: starts after the fields above exist, and ends before they go
};

// Returns the code of the std::future_error held in `error`; fails the test for anything else.
inline std::optional<std::future_errc> futureErrorCode(const std::exception_ptr& error) {
  if (!error) {
    ADD_FAILURE() << "expected a std::future_error, got no exception";
    return std::nullopt;
  }
  try {
    std::rethrow_exception(error);
  } catch (const std::future_error& e) {
    return static_cast<std::future_errc>(e.code().value());
  } catch (...) {
    ADD_FAILURE() << "expected a std::future_error, got another exception";
  }
  return std::nullopt;
}

}  // namespace qel::testing
