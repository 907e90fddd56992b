// This source builds the library that QEL_AO_REFERENCE_EXPORT exports from.
#define QEL_AO_REFERENCE_BUILDING
#include "standins/ao/ReferenceActiveObject.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "dispatch/Action.h"

namespace qel::iface::ao {
namespace {

// One queued item: an action to execute or a function to call.
struct Item {
  std::shared_ptr<IAction> action;
  std::function<void()> function;
};

// How long the thread looks for new work by default, without a lock and without a system call,
// before it goes to sleep on the condition variable. A caller that posts within this window
// neither wakes the thread with a system call nor waits for it to be scheduled; an idle active
// object sleeps.
constexpr std::chrono::microseconds kDefaultSpinBeforeSleep{50};

// Tells the processor that this is a spin-wait loop.
inline void relaxCpu() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// The core of the active object whose thread is the current one, if any. The initial-exec model
// makes isCurrentThread() one load from the thread pointer instead of a call to __tls_get_addr;
// this library is linked by its host, not opened later with dlopen.
thread_local const void* currentCore __attribute__((tls_model("initial-exec"))) = nullptr;

// The default error handler: a line on stderr naming the active object (`name` outlives it).
ReferenceActiveObject::ErrorHandler printingHandler(const std::string& name) {
  return [&name](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      std::cerr << "[" << name << "] an item threw: " << e.what() << '\n';
    } catch (...) {
      std::cerr << "[" << name << "] an item threw an unknown exception\n";
    }
  };
}

}  // namespace

// The state shared between the handle and the thread, so the thread can finish on its own when
// the handle goes away on that very thread.
class QEL_AO_REFERENCE_HIDDEN ReferenceActiveObject::Core {
 public:
  explicit Core(std::string name)
      : name(std::move(name)), handler(std::make_shared<const ErrorHandler>(printingHandler(this->name))) {}

  // Queues an item; false when the active object no longer accepts work.
  bool push(Item&& item) {
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (stopping || startFailed) return false;
      pending.push_back(std::move(item));
      hasWork.store(true, std::memory_order_release);
      queued.fetch_add(1, std::memory_order_relaxed);
      wake = sleeping;
      sleeping = false;
    }
    if (wake) cond.notify_one();
    return true;
  }

  // The thread's loop: takes the whole queue at once (the two buffers keep their capacity, so
  // steady work allocates nothing) and runs it; after shut-down settles what is left.
  void run() {
    currentCore = this;
    std::vector<Item> batch;
    for (;;) {
      spinForWork();
      {
        std::unique_lock<std::mutex> lock(mutex);
        while (pending.empty() && !stopping) {
          sleeping = true;
          cond.wait(lock);
        }
        sleeping = false;
        if (pending.empty()) break;
        batch.swap(pending);
        hasWork.store(false, std::memory_order_relaxed);
      }
      std::size_t done = 0;
      for (Item& item : batch) {
        if (stopping.load(std::memory_order_acquire)) break;
        queued.fetch_sub(1, std::memory_order_relaxed);
        ++done;
        runItem(item);
      }
      if (done < batch.size()) {
        settle(batch, done);
        break;
      }
      batch.clear();
    }
    std::vector<Item> rest;
    {
      std::lock_guard<std::mutex> lock(mutex);
      rest.swap(pending);
    }
    settle(rest, 0);
    currentCore = nullptr;
  }

  // Runs only on the active object's thread: returns as soon as work is queued or shut-down has
  // begun, or once the spin time has passed. Takes no lock.
  void spinForWork() const {
    if (hasWork.load(std::memory_order_acquire) || stopping.load(std::memory_order_relaxed)) return;
    const std::chrono::microseconds spin{spinMicroseconds.load(std::memory_order_relaxed)};
    if (spin.count() <= 0) return;
    const auto deadline = std::chrono::steady_clock::now() + spin;
    for (;;) {
      for (int i = 0; i < 64; ++i) {
        if (hasWork.load(std::memory_order_acquire) || stopping.load(std::memory_order_relaxed)) return;
        relaxCpu();
      }
      if (std::chrono::steady_clock::now() >= deadline) return;
    }
  }

  // Runs the functions among items[from...] and destroys the actions unrun, in order.
  void settle(std::vector<Item>& items, std::size_t from) {
    for (std::size_t i = from; i < items.size(); ++i) {
      if (items[i].function) runItem(items[i]);
      items[i] = Item{};
      queued.fetch_sub(1, std::memory_order_relaxed);
    }
    items.clear();
  }

  // Destroys all queued items unrun on the calling thread (shut-down without a thread).
  void discardAll() {
    std::vector<Item> rest;
    {
      std::lock_guard<std::mutex> lock(mutex);
      rest.swap(pending);
    }
    queued.fetch_sub(rest.size(), std::memory_order_relaxed);
  }

  void runItem(Item& item) {
    // The exception is handed to the error handler after the catch block has ended: the last
    // reference to it then goes with `error`, in exception_ptr's atomic release, and not in the
    // end of the catch block, which ThreadSanitizer cannot tell from an unsynchronised free.
    std::exception_ptr error;
    try {
      if (item.action) {
        std::shared_ptr<IAction> action = std::move(item.action);
        action->execute();
      } else {
        std::function<void()> function = std::move(item.function);
        function();
      }
    } catch (...) {
      error = std::current_exception();
    }
    if (error) report(std::move(error));
  }

  // Hands `error` to the current handler. The handler is shared, not copied, so reporting
  // allocates nothing; whatever throws on the way (the lock, the handler) is dropped here, so the
  // thread goes on with the next item.
  void report(std::exception_ptr error) noexcept {
    try {
      std::shared_ptr<const ErrorHandler> current;
      {
        std::lock_guard<std::mutex> lock(mutex);
        current = handler;
      }
      if (current && *current) (*current)(std::move(error));
    } catch (...) {
    }
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping.store(true, std::memory_order_release);
    }
    cond.notify_one();
  }

  const std::string name;
  std::mutex mutex;
  std::condition_variable cond;
  std::vector<Item> pending;          // guarded by mutex
  std::atomic<bool> stopping{false};  // written under mutex, read anywhere
  std::atomic<bool> hasWork{false};   // written under mutex: true while `pending` may hold items
  std::atomic<std::int64_t> spinMicroseconds{kDefaultSpinBeforeSleep.count()};
  bool sleeping = false;                        // guarded by mutex
  bool started = false;                         // guarded by mutex: true once start() made the thread
  bool startFailed = false;                     // guarded by mutex: the last start() could not make the thread
  std::shared_ptr<const ErrorHandler> handler;  // guarded by mutex; empty: exceptions are ignored
  std::atomic<std::size_t> queued{0};
};

ReferenceActiveObject::ReferenceActiveObject(std::string name) : core_(std::make_shared<Core>(std::move(name))) {}

ReferenceActiveObject::~ReferenceActiveObject() {
  core_->stop();
  std::lock_guard<std::mutex> lifecycle(lifecycle_);
  if (!thread_.joinable()) {
    core_->discardAll();
  } else if (currentCore != nullptr) {
    // On the thread of an active object, this one or another: that thread may be waiting for
    // ours (a call posted to it), so joining could wait for ever. The thread holds the core and
    // finishes on its own once its current item is done.
    thread_.detach();
  } else {
    thread_.join();
  }
}

std::shared_ptr<ReferenceActiveObject> ReferenceActiveObject::create(std::string name) {
  auto activeObject = std::make_shared<ReferenceActiveObject>(std::move(name));
  activeObject->start();
  return activeObject;
}

void ReferenceActiveObject::start() {
  std::lock_guard<std::mutex> lifecycle(lifecycle_);
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    if (core_->stopping) throw std::logic_error("active object '" + core_->name + "' was shut down; it cannot start");
    if (core_->started) return;
  }
  try {
    thread_ = std::thread([core = core_] { core->run(); });
  } catch (...) {
    // No thread: refuse work until a start succeeds, rather than queue it for nobody.
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->startFailed = true;
    throw;
  }
  std::lock_guard<std::mutex> lock(core_->mutex);
  core_->started = true;
  core_->startFailed = false;
}

void ReferenceActiveObject::shutdown() {
  core_->stop();
  if (isCurrentThread()) return;
  std::lock_guard<std::mutex> lifecycle(lifecycle_);
  if (thread_.joinable()) {
    thread_.join();
  } else {
    core_->discardAll();
  }
}

void ReferenceActiveObject::postAction(std::shared_ptr<IAction> action) {
  if (!core_->push(Item{std::move(action), {}})) {
    if (core_->stopping.load(std::memory_order_acquire)) {
      throw std::runtime_error("active object '" + core_->name + "' is shut down and accepts no more work");
    }
    throw std::runtime_error("active object '" + core_->name +
                             "' has no thread (its start failed) and accepts no work until a start succeeds");
  }
}

std::size_t ReferenceActiveObject::queuedItems() const { return core_->queued.load(std::memory_order_relaxed); }

bool ReferenceActiveObject::postFunction(const std::function<void()>& function) noexcept {
  try {
    return core_->push(Item{nullptr, function});
  } catch (...) {
    return false;
  }
}

bool ReferenceActiveObject::isCurrentThread() const { return currentCore == core_.get(); }

void ReferenceActiveObject::setErrorHandler(ErrorHandler handler) {
  std::shared_ptr<const ErrorHandler> replaced;
  if (handler) replaced = std::make_shared<const ErrorHandler>(std::move(handler));
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->handler.swap(replaced);
  }
  // `replaced` now holds the old handler, which goes here, outside the lock: what it holds may
  // post to this active object as it is released.
}

void ReferenceActiveObject::setSpinBeforeSleep(std::chrono::microseconds spin) {
  core_->spinMicroseconds.store(spin.count(), std::memory_order_relaxed);
}

const std::string& ReferenceActiveObject::name() const { return core_->name; }

}  // namespace qel::iface::ao
