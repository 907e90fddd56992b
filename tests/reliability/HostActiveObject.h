// A host's own kind of active object for the reliability tests, and what the tests of
// destruction share: the kind of active object a case runs on, the thread an active object runs
// its items on, and a bounded wait that ends the binary when threads are stuck for good.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "activeobjects/ReferenceActiveObject.h"
#include "dispatch/Action.h"
#include "external/IActiveObject.h"
#include "tests/support/Bounded.h"

namespace qel::testing {

using iface::ao::IAction;
using iface::ao::IActiveObject;
using iface::ao::ReferenceActiveObject;

// ---------------------------------------------------------------------------------------------
// A host's own active object: one std::thread and a queue. After shutdown() it takes no more
// work; what was queued still runs, actions and functions alike, then the thread ends.
// Threads: every operation from any thread; shutdown() on its own thread returns at once.
// Destruction: shuts down and joins, or on its own thread lets the thread finish on its own.
class HostActiveObject final : public IActiveObject {
 public:
  // Runs each item through `around` when given (a test's scope around the item, for instance),
  // which may also destroy the item inside that scope.
  using Around = std::function<void(std::function<void()>& item)>;

  explicit HostActiveObject(Around around = {})
      : state_(std::make_shared<State>(std::move(around))), thread_([state = state_] { state->run(); }) {
    runner_ = thread_.get_id();
  }
  ~HostActiveObject() override {
    state_->stop();
    std::lock_guard<std::mutex> lock(lifecycle_);
    if (!thread_.joinable()) return;
    if (isCurrentThread()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  void start() override {}
  void shutdown() override {
    state_->stop();
    if (isCurrentThread()) return;
    std::lock_guard<std::mutex> lock(lifecycle_);
    if (thread_.joinable()) thread_.join();
  }
  void postAction(std::shared_ptr<IAction> action) override {
    if (!state_->push([action = std::move(action)] { action->execute(); })) {
      throw std::runtime_error("the host's active object is shut down");
    }
  }
  std::size_t queuedItems() const override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->items.size();
  }
  bool postFunction(const std::function<void()>& function) noexcept override {
    try {
      return state_->push(function);
    } catch (...) {
      return false;
    }
  }
  bool isCurrentThread() const override { return std::this_thread::get_id() == runner_; }

 private:
  struct State {
    explicit State(Around aroundEach) : around(std::move(aroundEach)) {}
    const Around around;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> items;  // guarded by mutex
    bool stopping = false;                    // guarded by mutex

    bool push(std::function<void()> item) {
      std::lock_guard<std::mutex> lock(mutex);
      if (stopping) return false;
      items.push_back(std::move(item));
      wake.notify_one();
      return true;
    }
    void stop() {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
      wake.notify_one();
    }
    void run() {
      for (;;) {
        std::function<void()> item;
        {
          std::unique_lock<std::mutex> lock(mutex);
          wake.wait(lock, [this] { return stopping || !items.empty(); });
          if (items.empty()) return;
          item = std::move(items.front());
          items.pop_front();
        }
        try {
          if (around) {
            around(item);
          } else {
            item();
          }
        } catch (...) {
        }
      }
    }
  };

  std::shared_ptr<State> state_;
  std::mutex lifecycle_;
  std::thread thread_;
  std::thread::id runner_;  // written once, in the constructor
};

enum class Kind { reference, host };

inline std::shared_ptr<IActiveObject> makeActiveObject(Kind kind, const char* name) {
  if (kind == Kind::reference) return ReferenceActiveObject::create(name);
  return std::make_shared<HostActiveObject>();
}

// The thread that runs `activeObject`'s items.
inline std::thread::id threadOf(IActiveObject& activeObject) {
  auto id = activeObject.callOnActiveObject([] { return std::this_thread::get_id(); });
  EXPECT_TRUE(waitUntil([&] { return id.is_ready(); }));
  return id.get();
}

// Fails the test binary when `done` did not happen within the bound: threads are stuck for good
// and can neither be joined nor abandoned.
inline void mustNotHang(bool done, const char* what) {
  if (done) return;
  std::fprintf(stderr, "%s did not happen within %lld s: a deadlock; aborting\n", what,
               static_cast<long long>(kWaitBound.count()));
  std::abort();
}

}  // namespace qel::testing
