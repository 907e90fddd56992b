// This source builds the library that QEL_AO_REFERENCE_EXPORT exports from.
#define QEL_AO_REFERENCE_BUILDING
#include "activeobjects/ReferenceActiveObject.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "dispatch/Action.h"

// The wait registry, when the process has it (the broker's library brings it): whether the calling
// thread runs an active object's items. Referred to weakly, so that this library needs nothing of
// the broker's; without the registry the address is null.
// The wait registry's names are told this active object's name the same way, and its thread that
// it runs this active object's items.
namespace qel::iface::ao::waits {
struct Slot;
[[gnu::weak]] bool runsItemsHere() noexcept;
[[gnu::weak]] Slot* beginHeldWait(const IActiveObject* target, const IActiveObject* other, const char* operation);
[[gnu::weak]] void leaveWait(Slot* slot) noexcept;
[[gnu::weak]] void nameActiveObject(const IActiveObject* activeObject, const char* name) noexcept;
[[gnu::weak]] void forgetName(const IActiveObject* activeObject) noexcept;
[[gnu::weak]] void bindThread(const IActiveObject* activeObject) noexcept;
[[gnu::weak]] void forgetThread(const IActiveObject* activeObject) noexcept;
}  // namespace qel::iface::ao::waits

namespace qel::iface::ao {
namespace {

// True when the calling thread runs an active object's items: another active object's thread may
// then be waiting for it, so it must not wait for one.
bool onAnActiveObjectsThread();

// True when waiting for the thread of `activeObject` would close a cycle of waits as the wait
// registry sees them: its thread waits, directly or through others, for an active object whose
// items run on the calling thread.
bool waitingForItsThreadClosesACycle(const IActiveObject* activeObject);

// One queued item: an action to execute or a function to call. `late`: a function its own thread
// posted during shut-down (see Core::push).
struct Item {
  std::shared_ptr<IAction> action;
  std::function<void()> function;
  bool late = false;
};

// How long the thread looks for new work at most by default, without a lock and without a system
// call, before it goes to sleep: not at all. A spin pays only while the processors are free, and
// costs the thread that shares one with it, so a host that has processors to spare turns it on
// (setSpinBeforeSleep); docs/performance.md has the measured trade-off.
constexpr std::chrono::microseconds kDefaultSpinBeforeSleep{0};
// The adaptive spin's first guess of the time from one arrival of work to the next after a sleep.
constexpr std::int64_t kFirstSleepCycleNs = 50'000;

// The adaptive spin (see spinForWork) keeps running means, each new figure weighing 1/kGapWeight:
// of the time from one arrival of work to the next when the thread spun in between and when it
// slept, and of how long it waited after a spin. Out of every kTrialPeriod idle rounds, the first
// kTrialRounds try the choice it would not make, so the means of both stay fresh; a run of them,
// not a single one, since a thread that sleeps on every round is scheduled differently (beside
// the thread that posts to it) from one that sleeps once in a while.
constexpr std::int64_t kGapWeight = 8;
constexpr unsigned kTrialPeriod = 512;
constexpr unsigned kTrialRounds = 16;
// The thread keeps spinning unless sleeping brought work round at least this much sooner, in
// tenths: when two active objects call each other, each one's spin pays only once the other
// spins too, so a spin that merely breaks even is kept.
constexpr std::int64_t kSleepMustSaveTenths = 1;
// Pauses between two looks at the clock (and a yield to the scheduler) while spinning.
constexpr int kPausesPerRound = 64;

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

bool onAnActiveObjectsThread() {
  return currentCore != nullptr || (&waits::runsItemsHere != nullptr && waits::runsItemsHere());
}

bool waitingForItsThreadClosesACycle(const IActiveObject* activeObject) {
  if (&waits::beginHeldWait == nullptr || &waits::leaveWait == nullptr) return false;
  try {
    // Only checked, not kept: the join that follows answers no questions.
    waits::leaveWait(waits::beginHeldWait(activeObject, nullptr, "ReferenceActiveObject::~ReferenceActiveObject"));
    return false;
  } catch (const std::system_error&) {
    return true;
  }
}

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

// How many processors this process may run on, and how many reference active objects spin now:
// a thread does not spin when that would leave no processor for the thread that posts to it.
unsigned usableProcessors() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
#endif
  const unsigned count = std::thread::hardware_concurrency();
  return count == 0 ? 1 : count;
}
std::atomic<unsigned> spinningThreads{0};

// Where the thread sleeps while its queue is empty: a counter that a post bumps before it wakes
// the thread. On Linux it is a futex, so that the thread wakes without a mutex to take back
// (a condition variable's wake leaves its mutex marked contended, which costs the unlock that
// follows another system call); elsewhere a condition variable with a mutex of its own.
class Doorbell {
 public:
  // The number of rings so far; wait(seen) returns once it differs from `seen` (or spuriously).
  std::uint32_t rings() const { return count.load(std::memory_order_acquire); }

#if defined(__linux__)
  void wait(std::uint32_t seen) {
    static_assert(sizeof(count) == sizeof(std::uint32_t), "the futex word must be 32 bits");
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&count), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
  }
  void ring() {
    count.fetch_add(1, std::memory_order_release);
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&count), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
#else
  void wait(std::uint32_t seen) {
    std::unique_lock<std::mutex> lock(mutex);
    cond.wait(lock, [&] { return rings() != seen; });
  }
  void ring() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      count.fetch_add(1, std::memory_order_release);
    }
    cond.notify_one();
  }

 private:
  std::mutex mutex;
  std::condition_variable cond;
#endif

 private:
  std::atomic<std::uint32_t> count{0};
};

}  // namespace

// The state shared between the handle and the thread, so the thread can finish on its own when
// the handle goes away on that very thread.
class QEL_AO_REFERENCE_HIDDEN ReferenceActiveObject::Core {
 public:
  explicit Core(std::string name)
      : name(std::move(name)), handler(std::make_shared<const ErrorHandler>(printingHandler(this->name))) {}

  // Queues an item; false when the active object no longer accepts work. During shut-down the
  // thread itself may still queue a function from an item it took before shut-down began (the one
  // that called shutdown(), or one it settles), so that a wrapper released in it still has its
  // release run here after the current item instead of inside it; a function queued that way is
  // late, and what a late function posts is refused, so shut-down still ends.
  bool push(Item&& item) {
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (startFailed) return false;
      if (stopping) {
        if (!item.function || currentCore != this || runningLate) return false;
        item.late = true;
      }
      pending.push_back(std::move(item));
      hasWork.store(true, std::memory_order_release);
      // Only posters write `posted`, and only under the mutex: a plain increment, no atomic
      // read-modify-write.
      posted.store(posted.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      wake = sleeping;
      sleeping = false;
    }
    if (wake) doorbell.ring();
    return true;
  }

  // The thread's loop: takes the whole queue at once (the two buffers keep their capacity, so
  // steady work allocates nothing) and runs it; after shut-down settles what is left.
  // `activeObject` is the handle, for the wait registry only (never used through the pointer).
  void run(const IActiveObject* activeObject) {
    currentCore = this;
    {
      // Bound unless shut-down began: the handle's destructor forgets the binding after it stopped
      // the thread, so a binding made after that would outlive the handle.
      std::lock_guard<std::mutex> lock(mutex);
      if (!stopping && &waits::bindThread != nullptr) waits::bindThread(activeObject);
    }
    std::vector<Item> batch;
    processors = usableProcessors();
    for (;;) {
      const IdleRound idle = spinForWork();
      {
        std::unique_lock<std::mutex> lock(mutex);
        while (pending.empty() && !stopping) {
          sleeping = true;
          const std::uint32_t seen = doorbell.rings();
          lock.unlock();
          doorbell.wait(seen);
          lock.lock();
        }
        sleeping = false;
        if (pending.empty()) break;
        batch.swap(pending);
        hasWork.store(false, std::memory_order_relaxed);
      }
      noteGap(idle);
      std::size_t done = 0;
      for (Item& item : batch) {
        if (stopping.load(std::memory_order_acquire)) break;
        markTaken(1);
        ++done;
        runItem(item);
      }
      if (done < batch.size()) {
        settle(batch, done);
        break;
      }
      batch.clear();
    }
    // Until no function of its own is queued any more (see push).
    for (;;) {
      std::vector<Item> rest;
      {
        std::lock_guard<std::mutex> lock(mutex);
        rest.swap(pending);
      }
      if (rest.empty()) break;
      settle(rest, 0);
    }
    currentCore = nullptr;
    finished.store(true, std::memory_order_release);
  }

  // What the thread knew when its queue ran empty: whether it timed the wait until the next work
  // arrived (adaptive spin only), when the wait began and whether it spun.
  struct IdleRound {
    bool timed = false;
    bool spun = false;
    std::chrono::steady_clock::time_point since;
  };

  // Runs only on the active object's thread: returns as soon as work is queued or shut-down has
  // begun, once the spin time has passed, or at once when the waiting policy says a spin would
  // not pay. Takes no lock. Yields to the scheduler between rounds of pauses, so that a thread
  // that shares the processor is not kept waiting by the spin.
  //
  // The adaptive policy (the default) spins unless, of late, work came round clearly sooner when
  // the thread slept than when it spun, or a spin waited on average more than twice the spin time
  // for it: so sparse traffic and an idle active object cost what a sleeping one costs, and
  // shared processors, where a sleeping executor may be handed the processor sooner, are not
  // spun on without need. It spins only while fewer
  // threads spin than the process has processors.
  IdleRound spinForWork() {
    IdleRound idle;
    if (hasWork.load(std::memory_order_acquire) || stopping.load(std::memory_order_relaxed)) return idle;
    const std::chrono::microseconds spin{spinMicroseconds.load(std::memory_order_relaxed)};
    if (spin.count() <= 0) return idle;
    const bool adaptive = adaptiveSpin.load(std::memory_order_relaxed);
    const auto now = std::chrono::steady_clock::now();
    if (adaptive) {
      idle.timed = true;
      idle.since = now;
      const std::int64_t bound = std::chrono::duration_cast<std::chrono::nanoseconds>(spin).count();
      bool spinPays = spinCycleNs * (10 - kSleepMustSaveTenths) < sleepCycleNs * 10 && spinGapNs < 2 * bound;
      if (++idleRounds % kTrialPeriod < kTrialRounds) spinPays = !spinPays;
      if (!spinPays) return idle;
    }
    // Counts this thread among the spinning ones while it spins.
    struct Spinning {
      bool admitted;
      explicit Spinning(unsigned processors)
          : admitted(spinningThreads.fetch_add(1, std::memory_order_relaxed) + 1 < processors) {}
      ~Spinning() { spinningThreads.fetch_sub(1, std::memory_order_relaxed); }
      Spinning(const Spinning&) = delete;
      Spinning& operator=(const Spinning&) = delete;
    } spinning(adaptive ? processors : ~0u);
    if (!spinning.admitted) return idle;
    idle.spun = true;
    const auto deadline = now + spin;
    for (;;) {
      for (int i = 0; i < kPausesPerRound; ++i) {
        if (hasWork.load(std::memory_order_acquire) || stopping.load(std::memory_order_relaxed)) return idle;
        relaxCpu();
      }
      std::this_thread::yield();
      if (std::chrono::steady_clock::now() >= deadline) return idle;
    }
  }

  // Runs only on the active object's thread, when work has arrived after `idle`: adds the time
  // since the previous arrival to the running mean of its kind, and after a spin the wait as well
  // (each capped, so that one long pause does not outweigh many short waits).
  void noteGap(const IdleRound& idle) {
    if (!idle.timed) {
      lastArrivalKnown = false;
      return;
    }
    const std::int64_t bound = spinMicroseconds.load(std::memory_order_relaxed) * 1000;
    const auto now = std::chrono::steady_clock::now();
    const auto nanoseconds = [](std::chrono::steady_clock::duration d, std::int64_t cap) {
      const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
      return ns < cap ? ns : cap;
    };
    const auto addTo = [](std::int64_t& mean, std::int64_t value) { mean += (value - mean) / kGapWeight; };
    if (idle.spun) addTo(spinGapNs, nanoseconds(now - idle.since, 4 * bound));
    if (lastArrivalKnown) addTo(idle.spun ? spinCycleNs : sleepCycleNs, nanoseconds(now - lastArrival, 20 * bound));
    lastArrival = now;
    lastArrivalKnown = true;
  }

  // Counts `count` items as taken off the queue (run or settled). Only the active object's thread
  // takes items, except after shut-down without a thread, so this too is a plain store.
  void markTaken(std::size_t count) {
    taken.store(taken.load(std::memory_order_relaxed) + count, std::memory_order_release);
  }

  // The items posted and not yet taken off the queue; a snapshot. `taken` is read first, with
  // acquire: every post it counts is then visible in `posted`, which only grows, so the
  // difference never wraps. On x86 both are plain loads and the store a plain store.
  std::size_t queuedItems() const {
    const std::size_t done = taken.load(std::memory_order_acquire);
    return posted.load(std::memory_order_relaxed) - done;
  }

  // Runs the functions among items[from...] and destroys the actions unrun, in order.
  void settle(std::vector<Item>& items, std::size_t from) {
    for (std::size_t i = from; i < items.size(); ++i) {
      runningLate = items[i].late;
      if (items[i].function) runItem(items[i]);
      items[i] = Item{};
      markTaken(1);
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
    markTaken(rest.size());
  }

  void runItem(Item& item) {
    // The exception is handed to the error handler after the catch block has ended: the last
    // reference to it then goes with `error`, in exception_ptr's atomic release, and not in the
    // end of the catch block, which ThreadSanitizer cannot tell from an unsynchronised free.
    // The unwinding of a cancelled thread passes through.
    std::exception_ptr error;
    try {
      if (item.action) {
        std::shared_ptr<IAction> action = std::move(item.action);
        action->execute();
      } else {
        // Exchanged, not moved: a moved-from std::function may keep its callable (libc++ copies
        // small ones), and the item must hold nothing once it has run.
        std::function<void()> function = std::exchange(item.function, nullptr);
        function();
      }
#if defined(__GLIBCXX__)
    } catch (abi::__forced_unwind&) {
      throw;
#endif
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
    doorbell.ring();
  }

  const std::string name;
  std::mutex mutex;
  Doorbell doorbell;                  // the thread sleeps on it; rung by a post that finds it asleep
  std::vector<Item> pending;          // guarded by mutex
  std::atomic<bool> stopping{false};  // written under mutex, read anywhere
  std::atomic<bool> hasWork{false};   // written under mutex: true while `pending` may hold items
  std::atomic<bool> finished{false};  // set by the thread as the last thing it does
  std::atomic<std::int64_t> spinMicroseconds{kDefaultSpinBeforeSleep.count()};
  std::atomic<bool> adaptiveSpin{true};
  bool sleeping = false;                        // guarded by mutex
  bool started = false;                         // guarded by mutex: true once start() made the thread
  bool startFailed = false;                     // guarded by mutex: the last start() could not make the thread
  std::shared_ptr<const ErrorHandler> handler;  // guarded by mutex; empty: exceptions are ignored
  std::atomic<std::size_t> posted{0};           // written under mutex
  std::atomic<std::size_t> taken{0};            // written by the thread (or by shut-down without one)
  // The waiting policy's state; only the active object's thread uses it.
  unsigned processors = 1;
  // True while the thread runs a function it queued itself during shut-down (see push).
  bool runningLate = false;
  // Running means of the wait for work after a spin, and of the time between two arrivals of
  // work with a spin and with a sleep between them.
  std::int64_t spinGapNs = 0;
  std::int64_t spinCycleNs = 0;
  std::int64_t sleepCycleNs = kFirstSleepCycleNs;
  std::chrono::steady_clock::time_point lastArrival;
  bool lastArrivalKnown = false;
  unsigned idleRounds = 0;
};

ReferenceActiveObject::ReferenceActiveObject(std::string name) : core_(std::make_shared<Core>(std::move(name))) {
  if (&waits::nameActiveObject != nullptr) waits::nameActiveObject(this, core_->name.c_str());
}

ReferenceActiveObject::~ReferenceActiveObject() {
  // Asked before the registry forgets the threads that ran this one's items: they tell it whom to
  // ask. A thread that has ended already is joined anyway.
  const bool mayBeWaitedFor = onAnActiveObjectsThread() || (!core_->finished.load(std::memory_order_acquire) &&
                                                            waitingForItsThreadClosesACycle(this));
  if (&waits::forgetName != nullptr) waits::forgetName(this);
  core_->stop();
  if (&waits::forgetThread != nullptr) waits::forgetThread(this);
  std::lock_guard<std::mutex> lifecycle(lifecycle_);
  if (!thread_.joinable()) {
    core_->discardAll();
  } else if (core_->finished.load(std::memory_order_acquire) || !mayBeWaitedFor) {
    thread_.join();
  } else {
    // On an active object's thread (this one's, another reference active object's, an event
    // loop's, or one that ran the library's items for a host's active object), or on one that our
    // thread waits for: our thread may be waiting for it (a call posted to it, or the join of
    // that active object), so joining could wait for ever. The thread holds the core and
    // finishes on its own once its current item and the queued functions are done.
    thread_.detach();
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
    thread_ = std::thread([core = core_, handle = static_cast<const IActiveObject*>(this)] { core->run(handle); });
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

std::size_t ReferenceActiveObject::queuedItems() const { return core_->queuedItems(); }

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

void ReferenceActiveObject::setAdaptiveSpin(bool adaptive) {
  core_->adaptiveSpin.store(adaptive, std::memory_order_relaxed);
}

const std::string& ReferenceActiveObject::name() const { return core_->name; }

}  // namespace qel::iface::ao
