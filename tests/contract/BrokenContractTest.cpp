// Three deliberately broken active objects, run through the contract. This binary is expected to
// fail: CheckContractFailures.cmake runs it and checks that exactly the cases each fault breaks
// fail, so the contract is shown to catch what it claims to.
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

// A loop of its own that, at shut-down, destroys what is still queued on the thread calling
// shutdown(), releases among it, instead of running the functions.
class DropsQueueAtShutdown final : public IActiveObject {
 public:
  DropsQueueAtShutdown() : thread_([this] { run(); }) {}
  ~DropsQueueAtShutdown() override { shutdown(); }
  DropsQueueAtShutdown(const DropsQueueAtShutdown&) = delete;
  DropsQueueAtShutdown& operator=(const DropsQueueAtShutdown&) = delete;

  void start() override {}
  void shutdown() override {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      dropped.swap(queue_);
    }
    wake_.notify_one();
    dropped.clear();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }
  void postAction(std::shared_ptr<IAction> action) override {
    if (!push([action = std::move(action)] { action->execute(); })) throw std::runtime_error("shut down");
  }
  std::size_t queuedItems() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
  }
  bool postFunction(const std::function<void()>& function) noexcept override {
    try {
      return push(function);
    } catch (...) {
      return false;
    }
  }
  bool isCurrentThread() const override { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  bool push(std::function<void()> item) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(item));
    wake_.notify_one();
    return true;
  }
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::function<void()> item = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        item();
      } catch (...) {
      }
      item = nullptr;
      lock.lock();
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;  // guarded by mutex_
  bool stopping_ = false;                    // guarded by mutex_
  std::thread thread_;                       // last: starts once the fields above exist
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
INSTANTIATE_TYPED_TEST_SUITE_P(DropsQueueAtShutdown, ActiveObjectContract,
                               ::testing::Types<BrokenLoop<DropsQueueAtShutdown>>, LoopIndex);
