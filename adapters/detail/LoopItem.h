// What the event-loop adapters share: the ledger of the items an adapter has handed to its loop,
// and the item itself, which settles its entry in the ledger however it ends (run or destroyed).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "../../dispatch/Action.h"
#include "../../dispatch/WaitRegistry.h"

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#if defined(__SANITIZE_THREAD__)
#define QEL_AO_ADAPTERS_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QEL_AO_ADAPTERS_TSAN 1
#endif
#endif

#if defined(QEL_AO_ADAPTERS_TSAN)
// ThreadSanitizer's annotations: what one thread released at an address, another acquires there.
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace qel::iface::ao::adapters::detail {

// Which thread runs an adapter's items, as far as the adapter can tell without asking its loop:
// the thread the host named when it made the adapter, and from the first item on, the thread
// that ran the last one. learn() is the one place where an adapter learns that thread, and
// leftCallingThread() the one where it finds that the loop has left the calling thread.
//
// It tells the wait registry too, so that the adapters over one loop count as the one thread they
// share when the registry looks for a cycle of synchronous calls: the thread that ran the last
// item stays bound as the loop's until another thread runs one, or until the adapter finds that
// the loop has left it. An adapter whose items may run on any of several threads at once (an asio
// thread pool) binds no thread (bindsNoThread()): its items count as its only while they run, and
// the registry forgets where they ran once a round of them has (ranItems()).
//
// Threads: any thread may call anything at the same time, but bindsNoThread() only before the
// first item. Blocking: learn(), leftCallingThread() on the bound thread and detach() take a lock
// held for a few atomic operations; nothing else blocks.
class LoopThread {
 public:
  explicit LoopThread(std::thread::id named = std::thread::id()) noexcept : id_(named) {}
  // Names the adapter whose items the thread runs, for the wait registry; once, before any item.
  void attach(const IActiveObject* adapter) noexcept {
    adapter_ = adapter;
    registry_.emplace(adapter);
  }
  // The adapter's items run on whichever thread takes them: the registry is told no loop thread.
  void bindsNoThread() noexcept { bindsThread_ = false; }
  // Called on the thread that is about to run one of the adapter's items.
  void learn() noexcept {
    const std::thread::id running = std::this_thread::get_id();
    if (id_.load(std::memory_order_relaxed) != running) id_.store(running, std::memory_order_relaxed);
    if (!bindsThread_) return;
    // Bound again on every item, as the registry drops a thread's bindings when the thread ends,
    // and a thread made later (the loop's next one) may have the same id.
    std::lock_guard<std::mutex> lock(mutex_);
    if (detached_ || !registry_) return;
    registry_->bind();
    bound_.store(running);
  }
  // Called by an adapter that found the calling thread is not its loop's (any more): the thread
  // is forgotten as the one named or learned, and the registry no longer counts it as the loop's.
  void leftCallingThread() noexcept {
    std::thread::id calling = std::this_thread::get_id();
    if (id_.load(std::memory_order_relaxed) == calling) {  // only then a write: others merely read
      id_.compare_exchange_strong(calling, std::thread::id(), std::memory_order_relaxed);
    }
    if (bound_.load() != std::this_thread::get_id()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (detached_ || bound_.load() != std::this_thread::get_id()) return;
    registry_.emplace(adapter_);  // the old binding's destructor drops it for good
    bound_.store(std::thread::id());
  }
  // Called on the thread that has just run a round of the adapter's items: an adapter that binds
  // no thread has the registry forget which thread ran them, since its next item may wait behind
  // another one (see waits::forgetTraces).
  void ranItems() const noexcept {
    if (!bindsThread_ && adapter_ != nullptr) waits::forgetTraces(adapter_);
  }
  // Whether the calling thread is the one named or learned (a thread only ever finds its own id).
  bool isCallingThread() const noexcept { return id_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
  // Whether the registry counts the calling thread as the loop's.
  bool isBoundToCallingThread() const noexcept { return bound_.load() == std::this_thread::get_id(); }
  // Tells the wait registry that the adapter is gone; any thread.
  void detach() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    detached_ = true;
    registry_.reset();
  }

 private:
  std::atomic<std::thread::id> id_;
  std::atomic<std::thread::id> bound_{};  // the thread the registry binds, or none
  bool bindsThread_ = true;               // set before the first item
  const IActiveObject* adapter_ = nullptr;
  std::mutex mutex_;                           // guards registry_ and detached_, orders bound_'s changes
  std::optional<waits::LoopThread> registry_;  // remade to drop a binding, as it binds only once forgotten
  bool detached_ = false;
};

// Counts the items an adapter has handed to its loop, refuses new ones once closed, and lets
// shutdown() wait until every item accepted before has been run (or destroyed) and let go of, and
// until the adapter has then let go of its loop (letGoOfLoop(), called once, by whichever thread
// saw the last entry settle after close(): the one in shutdown(), or the loop's own).
//
// An entry is an item and its hand-over: admit() enters both, the item settles its own, and the
// posting thread settles the hand-over once the post has returned, so nothing that still uses the
// loop is running when the ledger lets go of it.
//
// Threads: every operation may be called from any thread at the same time; started() and
// settle() are called by the items, on the loop's thread (or wherever the loop destroys them).
// Ownership: shared by the adapter and its items (std::shared_ptr), so it may outlive the adapter.
// Blocking: only waitUntilSettled() blocks.
class Ledger {
 public:
  // `loopThread` names the thread that runs the loop, when the host knows it before any item ran.
  explicit Ledger(std::thread::id loopThread = std::thread::id()) noexcept : loopThread_(loopThread) {}
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;
  virtual ~Ledger() = default;

  // Enters one item about to be handed to the loop, and its hand-over; false once closed (the
  // item is then not handed over, and both entries are already settled).
  bool admit() noexcept {
    unsettled_.fetch_add(2);
    queued_.fetch_add(1);
    if (closed_.load()) {
      queued_.fetch_sub(1);
      settle();
      settle();
      return false;
    }
    return true;
  }
  // Called once by an item when it starts to run, or is destroyed unrun.
  void started() noexcept { queued_.fetch_sub(1); }
  // The thread that runs the items, as far as the ledger has seen (the items teach it).
  LoopThread& loopThread() noexcept { return loopThread_; }
  const LoopThread& loopThread() const noexcept { return loopThread_; }
  // Called once by an item when what it held is gone, and once by the posting thread when the
  // hand-over is over.
  void settle() noexcept {
    if (unsettled_.fetch_sub(1) == 1 && closed_.load()) letGoOnce();
  }
  // Refuses every item admitted from now on; lets go of the loop at once when nothing is unsettled.
  void close() noexcept {
    closed_.store(true);
    if (unsettled_.load() == 0) letGoOnce();
  }
  bool closed() const noexcept { return closed_.load(); }
  // Blocks until close() was called, every admitted entry has settled and the loop was let go of.
  void waitUntilSettled() {
    std::unique_lock<std::mutex> lock(mutex_);
    settled_.wait(lock, [this] { return letGoDone_; });
  }
  // The items admitted and not yet started.
  std::size_t queued() const noexcept { return queued_.load(std::memory_order_relaxed); }

 protected:
  // Lets go of everything that refers to the loop; called at most once, after close(), when every
  // entry has settled. Must not throw.
  virtual void letGoOfLoop() noexcept {}

 private:
  void letGoOnce() noexcept {
    if (lettingGo_.exchange(true)) return;
    letGoOfLoop();
    std::lock_guard<std::mutex> lock(mutex_);
    letGoDone_ = true;
    settled_.notify_all();
  }

  LoopThread loopThread_;
  std::atomic<std::size_t> queued_{0};
  std::atomic<std::size_t> unsettled_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> lettingGo_{false};
  std::mutex mutex_;                 // pairs with settled_, guards letGoDone_
  std::condition_variable settled_;  // notified once the loop was let go of
  bool letGoDone_ = false;
};

// Settles the hand-over entry admit() made, when the post is over, however it ends.
class HandOver {
 public:
  explicit HandOver(Ledger& ledger) noexcept : ledger_(ledger) {}
  HandOver(const HandOver&) = delete;
  HandOver& operator=(const HandOver&) = delete;
  ~HandOver() { ledger_.settle(); }

 private:
  Ledger& ledger_;
};

// One item on the loop: an action or a function, and its entry in the ledger.
// Runs once on the loop's thread; what it holds is destroyed there, right after it ran, and only
// then is its entry settled. Destroyed unrun (a loop that drops its queue), it destroys what it
// holds where it is destroyed: an action's waiter then gets std::future_error(broken_promise).
// An exception that leaves the item is dropped (a posted call's waiter has its result already),
// so it never reaches the loop; a forced unwinding (pthread_exit, cancellation) goes on through
// it, and the item still settles. Move-only; a moved-from item is empty and does nothing.
//
// Under ThreadSanitizer each item hands its posting thread's history over at its own address:
// made or moved to an address, or emptied by running, it releases there, and it acquires there
// before it touches itself to run or be destroyed. So the loop's thread sees what the posting thread did before the
// post (which ThreadSanitizer cannot see through the futexes of Qt and GLib), and nothing more: a post orders nothing
// for other items or other loops.
template <class Payload>
class LoopItem {
  static_assert(std::is_same_v<Payload, std::shared_ptr<IAction>> || std::is_same_v<Payload, std::function<void()>>,
                "a loop item holds an action or a function");

 public:
  LoopItem(std::shared_ptr<Ledger> ledger, Payload payload) noexcept
      : ledger_(std::move(ledger)), payload_(std::move(payload)) {
    releaseHere();
  }
  LoopItem(LoopItem&& other) noexcept : ledger_(std::move(acquireAt(other).ledger_)), payload_(take(other.payload_)) {
    releaseHere();
  }
  LoopItem& operator=(LoopItem&&) = delete;
  LoopItem(const LoopItem&) = delete;
  LoopItem& operator=(const LoopItem&) = delete;
  ~LoopItem() {
    acquireAt(*this);
    if (!ledger_) return;
    ledger_->started();
    { Payload unrun = take(payload_); }
    ledger_->settle();
  }

  // Runs the item and destroys what it held, on the calling thread (the loop's).
  void operator()() {
    if (!acquireAt(*this).ledger_) return;
    Running running(std::move(ledger_));
    Payload payload = take(payload_);
    releaseHere();  // emptied here: a thread that destroys it later (Qt may) sees it so
    invokeDroppingExceptions(payload);
  }

 private:
  // Marks the item started when made and settles it when destroyed, also during an unwinding.
  class Running {
   public:
    explicit Running(std::shared_ptr<Ledger> ledger) noexcept : ledger_(std::move(ledger)) {
      ledger_->started();
      ledger_->loopThread().learn();
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running() { ledger_->settle(); }

   private:
    std::shared_ptr<Ledger> ledger_;
  };

  // Runs `payload`; drops any exception but a forced unwinding. The forced unwinding is no C++
  // object, so UndefinedBehaviorSanitizer would take binding the handler's reference to it for a
  // null reference: that check is off here.
#if defined(__GLIBCXX__)
  __attribute__((no_sanitize("null")))
#endif
  static void
  invokeDroppingExceptions(Payload& payload) {
    try {
      if constexpr (std::is_same_v<Payload, std::shared_ptr<IAction>>) {
        payload->execute();
      } else {
        payload();
      }
    }
#if defined(__GLIBCXX__)
    catch (abi::__forced_unwind&) {
      throw;  // the thread is ending: catching that would abort the process
    }
#endif
    catch (...) {
    }
  }
  static Payload take(Payload& from) noexcept {
    Payload taken;
    taken.swap(from);
    return taken;
  }
  // Under ThreadSanitizer: what was released at `item`'s address happens before what follows.
  static LoopItem& acquireAt(LoopItem& item) noexcept {
#if defined(QEL_AO_ADAPTERS_TSAN)
    __tsan_acquire(static_cast<void*>(&item));
#endif
    return item;
  }
  // Under ThreadSanitizer: what this thread did so far happens before what acquires here.
  void releaseHere() noexcept {
#if defined(QEL_AO_ADAPTERS_TSAN)
    __tsan_release(static_cast<void*>(this));
#endif
  }

  std::shared_ptr<Ledger> ledger_;
  Payload payload_;
};

}  // namespace qel::iface::ao::adapters::detail
