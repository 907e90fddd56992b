// What the event-loop adapters share: the ledger of the items an adapter has handed to its loop,
// and the item itself, which settles its entry in the ledger however it ends (run or destroyed).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "../../dispatch/Action.h"

#if defined(__SANITIZE_THREAD__)
#define QEL_AO_ADAPTERS_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QEL_AO_ADAPTERS_TSAN 1
#endif
#endif

namespace qel::iface::ao::adapters::detail {

// Counts the items an adapter has handed to its loop, refuses new ones once closed, and lets
// shutdown() wait until every item accepted before has been run (or destroyed) and let go of.
//
// Threads: every operation may be called from any thread at the same time; started() and
// settle() are called by the items, on the loop's thread (or wherever the loop destroys them).
// Blocking: only waitUntilSettled() blocks.
class Ledger {
 public:
  // Enters one item about to be handed to the loop; false once closed (the item is then not
  // handed over, and its entry is already settled).
  bool admit() noexcept {
    unsettled_.fetch_add(1);
    queued_.fetch_add(1);
    if (closed_.load()) {
      queued_.fetch_sub(1);
      settle();
      return false;
    }
    return true;
  }
  // Called once by an item when it starts to run, or is destroyed unrun.
  void started() noexcept { queued_.fetch_sub(1); }
  // Called once by an item when what it held is gone.
  void settle() noexcept {
    if (unsettled_.fetch_sub(1) == 1 && closed_.load()) {
      std::lock_guard<std::mutex> lock(mutex_);
      settled_.notify_all();
    }
  }
  // Refuses every item admitted from now on.
  void close() noexcept { closed_.store(true); }
  bool closed() const noexcept { return closed_.load(); }
  // Blocks until every admitted item has settled.
  void waitUntilSettled() {
    std::unique_lock<std::mutex> lock(mutex_);
    settled_.wait(lock, [this] { return unsettled_.load() == 0; });
  }
  // The items admitted and not yet started.
  std::size_t queued() const noexcept { return queued_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> queued_{0};
  std::atomic<std::size_t> unsettled_{0};
  std::atomic<bool> closed_{false};
  std::mutex mutex_;                 // pairs with settled_
  std::condition_variable settled_;  // notified when the last item settles after close()
};

// One item on the loop: an action or a function, and its entry in the ledger.
// Runs once on the loop's thread; what it holds is destroyed there, right after it ran, and only
// then is its entry settled. Destroyed unrun (a loop that drops its queue), it destroys what it
// holds where it is destroyed: an action's waiter then gets std::future_error(broken_promise).
// An exception that leaves the item is dropped (a posted call's waiter has its result already),
// so it never reaches the loop. Move-only; a moved-from item is empty and does nothing.
template <class Payload>
class LoopItem {
  static_assert(std::is_same_v<Payload, std::shared_ptr<IAction>> || std::is_same_v<Payload, std::function<void()>>,
                "a loop item holds an action or a function");

 public:
  LoopItem(std::shared_ptr<Ledger> ledger, Payload payload) noexcept
      : ledger_(std::move(ledger)), payload_(std::move(payload)) {}
  LoopItem(LoopItem&& other) noexcept : ledger_(std::move(other.ledger_)), payload_(take(other.payload_)) {}
  LoopItem& operator=(LoopItem&&) = delete;
  LoopItem(const LoopItem&) = delete;
  LoopItem& operator=(const LoopItem&) = delete;
  ~LoopItem() {
    if (!ledger_) return;
    ledger_->started();
    { Payload unrun = take(payload_); }
    ledger_->settle();
  }

  // Runs the item and destroys what it held, on the calling thread (the loop's).
  void operator()() noexcept {
    if (!ledger_) return;
    std::shared_ptr<Ledger> ledger = std::move(ledger_);
    ledger->started();
    try {
      Payload payload = take(payload_);
      if constexpr (std::is_same_v<Payload, std::shared_ptr<IAction>>) {
        payload->execute();
      } else {
        payload();
      }
    } catch (...) {
    }
    ledger->settle();
  }

 private:
  static Payload take(Payload& from) noexcept {
    Payload taken;
    taken.swap(from);
    return taken;
  }

  std::shared_ptr<Ledger> ledger_;
  Payload payload_;
};

// ThreadSanitizer does not see the futex-based locks inside Qt and GLib, so it cannot see that
// handing an item to such a loop happens before the loop's thread runs it. Under ThreadSanitizer
// (only there) the posting thread holds this lock while it hands an item over, and the loop's
// thread takes it before it touches the item, which makes that order visible. Elsewhere both are
// empty.
class RaceDetectorHandoff {
 public:
#if defined(QEL_AO_ADAPTERS_TSAN)
  RaceDetectorHandoff() : lock_(mutex()) {}

 private:
  static std::mutex& mutex() {
    static std::mutex handoff;
    return handoff;
  }
  std::lock_guard<std::mutex> lock_;
#else
  RaceDetectorHandoff() = default;
#endif
};

}  // namespace qel::iface::ao::adapters::detail
