// Deliberately broken active objects, run through the contract. This binary is expected to fail:
// CheckContractFailures.cmake runs each suite of it and checks that exactly the cases its fault
// breaks fail, so the contract is shown to catch what it claims to. QueueLoop<Fault::kNone>, the
// sound loop the faults are made in, must pass every case.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "activeobjects/ReferenceActiveObject.h"
#include "dispatch/Action.h"
#include "testing/ActiveObjectContract.h"

namespace {

using qel::iface::ao::IAction;
using qel::iface::ao::IActiveObject;
using qel::iface::ao::ReferenceActiveObject;

// A reference active object whose isCurrentThread() is always false.
class NeverOnItsThread final : public IActiveObject {
 public:
  void start() override { inner_->start(); }
  void shutdown() override { inner_->shutdown(); }
  void postAction(std::shared_ptr<IAction> action) override { inner_->postAction(std::move(action)); }
  std::size_t queuedItems() const override { return inner_->queuedItems(); }
  bool postFunction(const std::function<void()>& function) noexcept override { return inner_->postFunction(function); }
  bool isCurrentThread() const override { return false; }

 private:
  std::shared_ptr<ReferenceActiveObject> inner_ = ReferenceActiveObject::create("never on its thread");
};

// A reference active object that, asked from its own thread, runs a function at once instead of
// queuing it, as g_main_context_invoke does on a context's owner.
class RunsAtOnceOnItsThread final : public IActiveObject {
 public:
  void start() override { inner_->start(); }
  void shutdown() override { inner_->shutdown(); }
  void postAction(std::shared_ptr<IAction> action) override { inner_->postAction(std::move(action)); }
  std::size_t queuedItems() const override { return inner_->queuedItems(); }
  bool postFunction(const std::function<void()>& function) noexcept override {
    if (!inner_->isCurrentThread()) return inner_->postFunction(function);
    function();
    return true;
  }
  bool isCurrentThread() const override { return inner_->isCurrentThread(); }

 private:
  std::shared_ptr<ReferenceActiveObject> inner_ = ReferenceActiveObject::create("runs at once on its thread");
};

// What a QueueLoop does wrong. Each fault is one marked step where the sound loop does otherwise.
enum class Fault {
  kNone,
  // shutdown() destroys what is still queued, releases among it, on its caller's thread instead
  // of running the functions.
  kDropsQueueAtShutdown,
  // The drain at shut-down runs what was queued when it began; a function an item posts from the
  // loop's own thread meanwhile is accepted and never run.
  kForgetsOwnPostsWhileDraining,
  // The poster keeps a share of the item until it returns, so an item the worker has run and let
  // go of by then is destroyed, with all it holds, on the posting thread.
  kKeepsTheItemWhilePosting,
  // postAction copies the caller's pointer into the item instead of moving it, so the caller's
  // parameter may be the last holder of an action run at once by the spinning worker.
  kCopiesTheAction,
  // A helper thread destroys the finished items, and isCurrentThread() is true there as well.
  kDestroysOnAHelperThread,
  // After spinning for work the worker goes to sleep without looking at the queue again, so a post
  // since its last look wakes nobody: the item stays queued until the next post or shut-down.
  kLosesAWakeUp,
};

// A loop of its own: one worker thread and a FIFO queue of functions (an action is a function
// that executes it). The worker sleeps on a condition variable when the queue is empty; with
// kCopiesTheAction and kLosesAWakeUp, having run an item, it first spins for the next one for a
// while, as a loop tuned for latency does. Apart from its fault it keeps the contract: shutdown()
// stops accepting work, runs what is queued and joins the worker (on the worker's own thread it
// returns at once). Any thread may call any operation. Destruction shuts down and must not happen
// on the loop's own threads.
template <Fault kFault>
class QueueLoop final : public IActiveObject {
 public:
  QueueLoop() : workerId_(worker_.get_id()), helperId_(helper_.get_id()) {}
  ~QueueLoop() override { shutdown(); }
  QueueLoop(const QueueLoop&) = delete;
  QueueLoop& operator=(const QueueLoop&) = delete;

  void start() override {}
  void shutdown() override {
    std::lock_guard<std::mutex> lifecycle(lifecycle_);
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      if constexpr (kFault == Fault::kDropsQueueAtShutdown) dropped.swap(queue_);  // the fault
      queued_.store(queue_.size());
    }
    wake_.notify_all();
    dropped.clear();
    const std::thread::id self = std::this_thread::get_id();
    if (self == workerId_ || self == helperId_) return;
    if (worker_.joinable()) worker_.join();
    if constexpr (kFault == Fault::kDestroysOnAHelperThread) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        workerDone_ = true;
      }
      finishedReady_.notify_one();
      if (helper_.joinable()) helper_.join();
    }
  }
  void postAction(std::shared_ptr<IAction> action) override {
    bool posted = false;
    if constexpr (kFault == Fault::kCopiesTheAction) {
      posted = push([action] { action->execute(); });  // the fault: a copy, the caller's pointer stays
    } else {
      posted = push([action = std::move(action)] { action->execute(); });
    }
    if (!posted) throw std::runtime_error("queue loop: shut down, accepts no more work");
  }
  std::size_t queuedItems() const override { return queued_.load(); }
  bool postFunction(const std::function<void()>& function) noexcept override {
    try {
      return push(function);
    } catch (...) {
      return false;
    }
  }
  bool isCurrentThread() const override {
    const std::thread::id self = std::this_thread::get_id();
    return self == workerId_ || (kFault == Fault::kDestroysOnAHelperThread && self == helperId_);  // the fault
  }

 private:
  static constexpr bool kSpins = kFault == Fault::kCopiesTheAction || kFault == Fault::kLosesAWakeUp;

  // Items are handed on by exchange, not by move: a moved-from std::function may keep its callable
  // (libc++ copies a small one), and what the caller's copy held would then go on the posting thread.
  bool push(std::function<void()> item) {
    if constexpr (kFault == Fault::kKeepsTheItemWhilePosting) {
      // The fault: the share kept here may be the item's last one when this returns.
      auto shared = std::make_shared<std::function<void()>>(std::exchange(item, nullptr));
      return enqueue([shared] { (*shared)(); });
    } else {
      return enqueue(std::exchange(item, nullptr));
    }
  }
  bool enqueue(std::function<void()> item) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const bool drainingOnItsThread =
          kFault == Fault::kForgetsOwnPostsWhileDraining && std::this_thread::get_id() == workerId_;
      if (stopping_ && !drainingOnItsThread) return false;  // the fault: accepted while draining
      queue_.push_back(std::exchange(item, nullptr));
      queued_.store(queue_.size());
    }
    wake_.notify_one();
    return true;
  }

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    bool ranSinceSleep = false;
    for (;;) {
      if (queue_.empty()) {
        if (stopping_) return;
        if (kSpins && ranSinceSleep) {
          // Having run an item, it looks for the next one for a while without the lock or a sleep.
          ranSinceSleep = false;
          lock.unlock();
          const bool found = spinForWork();
          lock.lock();
          if (kFault == Fault::kLosesAWakeUp && !found && !stopping_) wake_.wait(lock);  // the fault: no look
          continue;
        }
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        continue;
      }
      if (kFault == Fault::kForgetsOwnPostsWhileDraining && stopping_) {
        std::deque<std::function<void()>> draining;  // the fault: what is queued later is never looked at
        draining.swap(queue_);
        queued_.store(0);
        lock.unlock();
        for (std::function<void()>& item : draining) runAndLetGo(std::exchange(item, nullptr));
        return;
      }
      std::function<void()> item = std::exchange(queue_.front(), nullptr);
      queue_.pop_front();
      queued_.store(queue_.size());
      lock.unlock();
      runAndLetGo(std::exchange(item, nullptr));
      ranSinceSleep = true;
      lock.lock();
    }
  }
  // Spins for up to 50 µs, yielding, until something is queued; false when nothing came.
  bool spinForWork() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
    while (queued_.load() == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }
  void runAndLetGo(std::function<void()> item) {
    try {
      item();
    } catch (...) {
    }
    if constexpr (kFault == Fault::kDestroysOnAHelperThread) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_.push_back(std::exchange(item, nullptr));  // the fault: destroyed over there
      }
      finishedReady_.notify_one();
    } else {
      item = nullptr;
    }
  }
  void destroyFinished() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      finishedReady_.wait(lock, [this] { return workerDone_ || !finished_.empty(); });
      if (finished_.empty()) return;
      std::deque<std::function<void()>> batch;
      batch.swap(finished_);
      lock.unlock();
      batch.clear();
      lock.lock();
    }
  }

  std::mutex lifecycle_;  // serialises shutdown() calls
  mutable std::mutex mutex_;
  std::condition_variable wake_;                // the worker's
  std::condition_variable finishedReady_;       // the helper's (kDestroysOnAHelperThread)
  std::deque<std::function<void()>> queue_;     // guarded by mutex_
  std::deque<std::function<void()>> finished_;  // guarded by mutex_ (kDestroysOnAHelperThread)
  bool stopping_ = false;                       // guarded by mutex_
  bool workerDone_ = false;                     // guarded by mutex_
  std::atomic<std::size_t> queued_{0};          // the queue's size, written under mutex_
  // Last: they start once the fields above exist.
  std::thread helper_ =
      kFault == Fault::kDestroysOnAHelperThread ? std::thread([this] { destroyFinished(); }) : std::thread();
  std::thread worker_{[this] { run(); }};
  const std::thread::id workerId_;
  const std::thread::id helperId_;
};

template <class ActiveObject>
class BrokenLoop {
 public:
  std::shared_ptr<IActiveObject> activeObject() const { return activeObject_; }

 private:
  std::shared_ptr<IActiveObject> activeObject_ = std::make_shared<ActiveObject>();
};

}  // namespace

using namespace qel::iface::ao::contract;
INSTANTIATE_TYPED_TEST_SUITE_P(NeverOnItsThread, ActiveObjectContract, ::testing::Types<BrokenLoop<NeverOnItsThread>>,
                               LoopIndex);
INSTANTIATE_TYPED_TEST_SUITE_P(RunsAtOnceOnItsThread, ActiveObjectContract,
                               ::testing::Types<BrokenLoop<RunsAtOnceOnItsThread>>, LoopIndex);
INSTANTIATE_TYPED_TEST_SUITE_P(SoundQueueLoop, ActiveObjectContract,
                               ::testing::Types<BrokenLoop<QueueLoop<Fault::kNone>>>, LoopIndex);
INSTANTIATE_TYPED_TEST_SUITE_P(DropsQueueAtShutdown, ActiveObjectContract,
                               ::testing::Types<BrokenLoop<QueueLoop<Fault::kDropsQueueAtShutdown>>>, LoopIndex);
INSTANTIATE_TYPED_TEST_SUITE_P(ForgetsOwnPostsWhileDraining, ActiveObjectContract,
                               ::testing::Types<BrokenLoop<QueueLoop<Fault::kForgetsOwnPostsWhileDraining>>>,
                               LoopIndex);
INSTANTIATE_TYPED_TEST_SUITE_P(KeepsTheItemWhilePosting, ActiveObjectContract,
                               ::testing::Types<BrokenLoop<QueueLoop<Fault::kKeepsTheItemWhilePosting>>>, LoopIndex);
INSTANTIATE_TYPED_TEST_SUITE_P(CopiesTheAction, ActiveObjectContract,
                               ::testing::Types<BrokenLoop<QueueLoop<Fault::kCopiesTheAction>>>, LoopIndex);
INSTANTIATE_TYPED_TEST_SUITE_P(DestroysOnAHelperThread, ActiveObjectContract,
                               ::testing::Types<BrokenLoop<QueueLoop<Fault::kDestroysOnAHelperThread>>>, LoopIndex);
INSTANTIATE_TYPED_TEST_SUITE_P(LosesAWakeUp, ActiveObjectContract,
                               ::testing::Types<BrokenLoop<QueueLoop<Fault::kLosesAWakeUp>>>, LoopIndex);
