// libqel_ao_waits_timed: the wait registry's functions, each timed and handed on to the registry
// that comes after this library in the loader's search order (see WaitRegistryTimer.h).
#define QEL_AO_WAITS_BUILDING
// The registry's classes keep their fields for the registry's own definitions, which this library
// hands the objects to; its own definitions touch none of them.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wunused-private-field"
#endif
#include "bench/WaitRegistryTimer.h"
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

#include <dlfcn.h>
#include <x86intrin.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace qel::iface::ao::waits {
namespace {

using timing::Function;
using timing::kFunctions;

// One thread's sums, written by that thread alone (a plain load and store, no locked
// instruction), read by totals(). The last entry is the calibration's, left out of the totals.
struct alignas(64) Record {
  std::atomic<std::uint64_t> calls[kFunctions + 1];
  std::atomic<std::uint64_t> ticks[kFunctions + 1];
  std::atomic<std::uint64_t> held[kFunctions + 1];
};

// A call that took longer than this many ticks was held up (the thread descheduled, an interrupt)
// rather than slow: it is counted apart and its ticks are left out. Set when the library loads.
std::uint64_t heldUpTicks = ~std::uint64_t{0};

void bump(std::atomic<std::uint64_t>& sum, std::uint64_t by) {
  sum.store(sum.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

// Threads that can be timed over the life of the process; a thread beyond them is not counted.
constexpr std::size_t kRecords = 16384;
Record records[kRecords];
std::atomic<std::size_t> recordsTaken{0};
thread_local Record* mine __attribute__((tls_model("initial-exec"))) = nullptr;

Record* ownRecord() {
  if (mine == nullptr) {
    const std::size_t index = recordsTaken.fetch_add(1, std::memory_order_relaxed);
    if (index < kRecords) mine = &records[index];
  }
  return mine;
}

// Times its scope into the calling thread's record.
class Timed {
 public:
  explicit Timed(unsigned function) : function(function), start(__rdtsc()) {}
  ~Timed() {
    const std::uint64_t spent = __rdtsc() - start;
    Record* record = ownRecord();
    if (record == nullptr) return;
    bump(record->calls[function], 1);
    if (spent > heldUpTicks) {
      bump(record->held[function], 1);
    } else {
      bump(record->ticks[function], spent);
    }
  }
  Timed(const Timed&) = delete;
  Timed& operator=(const Timed&) = delete;

 private:
  unsigned function;
  std::uint64_t start;
};

template <class F>
F next(const char* name) {
  void* found = dlvsym(RTLD_NEXT, name, "QEL_AO_WAITS_1");
  if (found == nullptr) {
    std::fprintf(stderr, "libqel_ao_waits_timed: no %s after this library\n", name);
    std::abort();
  }
  return reinterpret_cast<F>(found);
}

// The registry's own definitions, found when the library loads.
struct Next {
  void (*mark)(RunningItem*, const IActiveObject*) = next<void (*)(RunningItem*, const IActiveObject*)>(
      "_ZN3qel5iface2ao5waits11RunningItemC1EPKNS1_13IActiveObjectE");
  void (*unmark)(RunningItem*) = next<void (*)(RunningItem*)>("_ZN3qel5iface2ao5waits11RunningItemD1Ev");
  void (*bind)(LoopThread*) = next<void (*)(LoopThread*)>("_ZN3qel5iface2ao5waits10LoopThread4bindEv");
  void (*forget)(LoopThread*) = next<void (*)(LoopThread*)>("_ZN3qel5iface2ao5waits10LoopThread6forgetEv");
  bool (*runsItemsHere)() = next<bool (*)()>("_ZN3qel5iface2ao5waits13runsItemsHereEv");
  Slot* (*beginWait)(const IActiveObject*, const IActiveObject*, const char*) =
      next<Slot* (*)(const IActiveObject*, const IActiveObject*, const char*)>(
          "_ZN3qel5iface2ao5waits9beginWaitEPKNS1_13IActiveObjectES5_PKc");
  Slot* (*beginHeldWait)(const IActiveObject*, const IActiveObject*, const char*) =
      next<Slot* (*)(const IActiveObject*, const IActiveObject*, const char*)>(
          "_ZN3qel5iface2ao5waits13beginHeldWaitEPKNS1_13IActiveObjectES5_PKc");
  void (*endWait)(Slot*) = next<void (*)(Slot*)>("_ZN3qel5iface2ao5waits7endWaitEPNS2_4SlotE");
  bool (*park)(Slot*, WakeFunction, void*) =
      next<bool (*)(Slot*, WakeFunction, void*)>("_ZN3qel5iface2ao5waits4parkEPNS2_4SlotEPDoFvPvES5_");
  void (*unpark)(Slot*) = next<void (*)(Slot*)>("_ZN3qel5iface2ao5waits6unparkEPNS2_4SlotE");
  void (*answerQuestion)(Slot*) = next<void (*)(Slot*)>("_ZN3qel5iface2ao5waits14answerQuestionEPNS2_4SlotE");
  void (*leaveWait)(Slot*) = next<void (*)(Slot*)>("_ZN3qel5iface2ao5waits9leaveWaitEPNS2_4SlotE");
  const std::system_error& (*cycleRefused)() =
      next<const std::system_error& (*)()>("_ZN3qel5iface2ao5waits12cycleRefusedEv");
  const std::future_error& (*brokenPromise)() =
      next<const std::future_error& (*)()>("_ZN3qel5iface2ao5waits13brokenPromiseEv");
};
const Next forward;

// The counter's rate against the steady clock, over 20 ms.
double measureTicksPerNs() {
  const auto begin = std::chrono::steady_clock::now();
  const std::uint64_t first = __rdtsc();
  while (std::chrono::steady_clock::now() - begin < std::chrono::milliseconds(20)) {
  }
  const std::uint64_t last = __rdtsc();
  const auto elapsed = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begin).count();
  return static_cast<double>(last - first) / elapsed;
}

// What an empty timed scope costs, on the loading thread.
double measureOverhead() {
  constexpr int kRounds = 100000;
  for (int i = 0; i < kRounds; ++i) {
    const Timed timed(kFunctions);
  }
  const Record* record = ownRecord();
  if (record == nullptr) return 0;
  return static_cast<double>(record->ticks[kFunctions].load()) / static_cast<double>(record->calls[kFunctions].load());
}

const double rate = measureTicksPerNs();
const double overhead = measureOverhead();
// 20 µs: far above anything the registry does, far below a time slice.
const bool heldUpSet = (heldUpTicks = static_cast<std::uint64_t>(rate * 20000), true);

}  // namespace

RunningItem::RunningItem(const IActiveObject* activeObject) noexcept {
  const Timed timed(timing::kMark);
  forward.mark(this, activeObject);
}

RunningItem::~RunningItem() {
  const Timed timed(timing::kUnmark);
  forward.unmark(this);
}

void LoopThread::bind() noexcept { forward.bind(this); }
void LoopThread::forget() noexcept { forward.forget(this); }
bool runsItemsHere() noexcept { return forward.runsItemsHere(); }

Slot* beginWait(const IActiveObject* target, const IActiveObject* other, const char* operation) {
  const Timed timed(timing::kBeginWait);
  return forward.beginWait(target, other, operation);
}

// Timed as beginWait: the same registration, for a wrapper's call.
Slot* beginHeldWait(const IActiveObject* target, const IActiveObject* other, const char* operation) {
  const Timed timed(timing::kBeginWait);
  return forward.beginHeldWait(target, other, operation);
}

void endWait(Slot* slot) noexcept {
  const Timed timed(timing::kEndWait);
  forward.endWait(slot);
}

void leaveWait(Slot* slot) noexcept {
  const Timed timed(timing::kLeaveWait);
  forward.leaveWait(slot);
}

// Handed on untimed: a sleeping caller's publication of how to wake it, and its answers.
bool park(Slot* slot, WakeFunction wake, void* context) noexcept { return forward.park(slot, wake, context); }
void unpark(Slot* slot) noexcept { forward.unpark(slot); }
void answerQuestion(Slot* slot) noexcept { forward.answerQuestion(slot); }

const std::system_error& cycleRefused() noexcept { return forward.cycleRefused(); }
const std::future_error& brokenPromise() noexcept { return forward.brokenPromise(); }

namespace timing {

Totals totals() noexcept {
  Totals sum{};
  const std::size_t taken = recordsTaken.load(std::memory_order_relaxed);
  for (std::size_t r = 0; r < taken && r < kRecords; ++r) {
    for (unsigned f = 0; f < kFunctions; ++f) {
      sum.calls[f] += records[r].calls[f].load(std::memory_order_relaxed);
      sum.ticks[f] += records[r].ticks[f].load(std::memory_order_relaxed);
      sum.held[f] += records[r].held[f].load(std::memory_order_relaxed);
    }
  }
  return sum;
}

Totals threadTotals() noexcept {
  Totals own{};
  const Record* record = ownRecord();
  if (record == nullptr) return own;
  for (unsigned f = 0; f < kFunctions; ++f) {
    own.calls[f] = record->calls[f].load(std::memory_order_relaxed);
    own.ticks[f] = record->ticks[f].load(std::memory_order_relaxed);
    own.held[f] = record->held[f].load(std::memory_order_relaxed);
  }
  return own;
}

double ticksPerNs() noexcept { return rate; }
double overheadTicks() noexcept { return overhead; }

}  // namespace timing
}  // namespace qel::iface::ao::waits
