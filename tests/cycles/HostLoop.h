// A host's own event loop, as a stranger to the library writes one: one thread at a time takes the
// items off one queue and runs them, several active objects post to it and answer
// isCurrentThread() on its thread, and the host may replace its thread (the thread ends, a new one
// takes over the queue). For the tests of cycles of synchronous calls through such loops.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "dispatch/WaitRegistry.h"
#include "external/IActiveObject.h"
#include "tests/support/Bounded.h"

namespace qel::testing {

// One queue, run by one thread of the loop's own at a time.
// Threads: post() and onLoopThread() from any thread; start() and stop() from the test's thread
// only, never on the loop's own thread. Blocking: stop() waits until the running thread has
// finished its current item and ended; items still queued stay for the next thread.
// Destruction: stops the thread; the items still queued are destroyed unrun.
class HostLoop {
 public:
  HostLoop() = default;
  ~HostLoop() { stop(); }
  HostLoop(const HostLoop&) = delete;
  HostLoop& operator=(const HostLoop&) = delete;

  // Starts a new thread that takes over the queue; a no-op while one runs.
  void start() {
    if (thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = false;
    }
    thread_ = std::thread([this] { run(); });
  }
  // Ends the running thread once it has finished its current item, and joins it.
  void stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    cond_.notify_all();
    thread_.join();
  }
  void post(std::function<void()> item) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(item));
    }
    cond_.notify_all();
  }
  std::size_t queued() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
  }
  // True on the thread that runs the queue now.
  bool onLoopThread() const { return running_.load() == std::this_thread::get_id(); }

 private:
  void run() {
    running_.store(std::this_thread::get_id());
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cond_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) break;
      std::function<void()> item = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      item();
      item = nullptr;
      lock.lock();
    }
    running_.store(std::thread::id());
  }

  mutable std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<std::function<void()>> queue_;  // guarded by mutex_
  bool stopping_ = false;                    // guarded by mutex_
  std::atomic<std::thread::id> running_{};
  std::thread thread_;
};

// An active object of the host's over a HostLoop, one of several that may share it. With
// `tellsRegistry` it keeps a waits::LoopThread, bound on every item it runs (as the adapters of
// this tree do), and names itself to the registry and forgets the name when destroyed.
// Threads: as IActiveObject. Ownership: refers to the loop, which outlives it. Destruction: drops
// what it told the registry; its items still queued on the loop still run.
class HostLoopActiveObject final : public iface::ao::IActiveObject {
 public:
  HostLoopActiveObject(HostLoop& loop, bool tellsRegistry) : loop_(loop), tellsRegistry_(tellsRegistry) {
    if (tellsRegistry_) {
      loopThread_.emplace(this);
      iface::ao::waits::nameActiveObject(this, "host loop");
    }
  }
  ~HostLoopActiveObject() override {
    if (tellsRegistry_) iface::ao::waits::forgetName(this);
  }
  HostLoopActiveObject(const HostLoopActiveObject&) = delete;
  HostLoopActiveObject& operator=(const HostLoopActiveObject&) = delete;

  void start() override {}
  void shutdown() override {}
  void postAction(std::shared_ptr<iface::ao::IAction> action) override {
    loop_.post([this, action = std::move(action)] {
      bindHere();
      action->execute();
    });
  }
  std::size_t queuedItems() const override { return loop_.queued(); }
  bool postFunction(const std::function<void()>& function) noexcept override {
    try {
      loop_.post([this, function] {
        bindHere();
        function();
      });
      return true;
    } catch (...) {
      return false;
    }
  }
  bool isCurrentThread() const override { return loop_.onLoopThread(); }

 private:
  void bindHere() {
    if (loopThread_) loopThread_->bind();
  }

  HostLoop& loop_;
  const bool tellsRegistry_;
  std::optional<iface::ao::waits::LoopThread> loopThread_;
};

// Storage for one HostLoopActiveObject at a time, always at the same address, as an allocator reuses
// the address of an object just freed. Threads: the test's thread only. Destruction: the object
// made last must be gone (all shared pointers to it dropped) first.
class SameAddress {
 public:
  // A new active object in the storage, which the last shared pointer to it destroys in place.
  std::shared_ptr<HostLoopActiveObject> make(HostLoop& loop, bool tellsRegistry) {
    auto* made = new (storage_) HostLoopActiveObject(loop, tellsRegistry);
    return std::shared_ptr<HostLoopActiveObject>(made,
                                                 [](HostLoopActiveObject* gone) { gone->~HostLoopActiveObject(); });
  }

 private:
  alignas(HostLoopActiveObject) unsigned char storage_[sizeof(HostLoopActiveObject)];
};

// A pool of threads taking items off one queue, whichever is free first.
// Threads: post() from any thread. Destruction: ends the threads once their current items have
// run; items still queued are destroyed unrun.
class HostPool {
 public:
  explicit HostPool(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  }
  ~HostPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    cond_.notify_all();
    for (auto& thread : threads_) thread.join();
  }
  HostPool(const HostPool&) = delete;
  HostPool& operator=(const HostPool&) = delete;

  void post(std::function<void()> item) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(item));
    }
    cond_.notify_one();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cond_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      std::function<void()> item = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      item();
      item = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<std::function<void()>> queue_;  // guarded by mutex_
  bool stopping_ = false;                    // guarded by mutex_
  std::vector<std::thread> threads_;
};

// A host's own strand over a small pool of threads: the items of one strand never overlap, and
// whichever pool thread is free runs the next one. isCurrentThread() is true on the pool thread
// while it runs one of the strand's items, which is all that is true of a strand.
// Threads: as IActiveObject. Ownership: refers to the pool, which outlives it. Blocking: none.
// Destruction: its items still queued run all the same (the pool's queue holds the strand's
// state).
class HostStrand final : public iface::ao::IActiveObject {
 public:
  explicit HostStrand(HostPool& pool) : state_(std::make_shared<State>(pool)) {}

  void start() override {}
  void shutdown() override {}
  void postAction(std::shared_ptr<iface::ao::IAction> action) override {
    push([action = std::move(action)] { action->execute(); });
  }
  std::size_t queuedItems() const override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->items.size();
  }
  bool postFunction(const std::function<void()>& function) noexcept override {
    try {
      push(function);
      return true;
    } catch (...) {
      return false;
    }
  }
  bool isCurrentThread() const override { return current() == state_.get(); }

 private:
  struct State {
    explicit State(HostPool& threads) : pool(threads) {}
    HostPool& pool;
    std::mutex mutex;
    std::deque<std::function<void()>> items;  // guarded by mutex
    bool scheduled = false;                   // guarded by mutex: a turn is queued or runs
  };

  static const State*& current() {
    static thread_local const State* running = nullptr;
    return running;
  }

  void push(std::function<void()> item) {
    bool schedule = false;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->items.push_back(std::move(item));
      schedule = !std::exchange(state_->scheduled, true);
    }
    if (schedule) scheduleTurn(state_);
  }

  // Runs one item on a pool thread, then schedules the next turn, if any.
  static void scheduleTurn(const std::shared_ptr<State>& state) {
    state->pool.post([state] {
      std::function<void()> item;
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        item = std::move(state->items.front());
        state->items.pop_front();
      }
      const State* outer = std::exchange(current(), state.get());
      item();
      item = nullptr;
      current() = outer;
      bool more = false;
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        more = !state->items.empty();
        state->scheduled = more;
      }
      if (more) scheduleTurn(state);
    });
  }

  std::shared_ptr<State> state_;
};

}  // namespace qel::testing
