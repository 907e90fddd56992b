// This source builds the library that QEL_AO_WAITS_EXPORT exports from.
#define QEL_AO_WAITS_BUILDING
#include "dispatch/WaitRegistry.h"

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

// The registry: one slot per thread that runs active objects' items, and a table of which slot
// runs which active object's items. Everything is in static storage, taken and released with
// atomics; nothing is allocated, locked or ever destroyed, so the registry also works while the
// process exits and from a library that outlived its unloading order.
//
// A wait is an edge from the waiting thread's slot to an active object (the slot's `edge`). A walk
// follows the edges: from the active object waited for to the slot that runs its items, to the
// active object that slot waits for, and so on; it refuses the wait when it comes back to the
// waiting thread. A thread publishes its edge before it walks, so of two threads closing a cycle
// at once the later one (in the order of those atomic operations) sees the other's edge. A found
// cycle is confirmed by reading it again: each edge carries a generation, so a chain read twice
// alike existed whole at one moment between the two reads, and a refusal is never the chance
// meeting of edges from different moments.
namespace qel::iface::ao::waits {
namespace {

// Threads that can be registered at once, active objects' threads that wait in one chain.
constexpr std::size_t kSlots = 4096;
constexpr std::size_t kMaxHops = 64;

// Built with QEL_AO_WAITS_CHECK_OFF (a benchmark's baseline only), the registry marks, binds and
// registers nothing, so no wait is ever refused.
#if defined(QEL_AO_WAITS_CHECK_OFF)
constexpr bool kCheckOff = true;
#else
constexpr bool kCheckOff = false;
#endif

}  // namespace

struct alignas(64) Slot {
  // What the thread waits for: (active object << 16) | generation, 0 while it waits for nothing.
  // Set and cleared by the thread, cleared by whoever produces what it waits for; read by walks.
  std::atomic<std::uint64_t> edge{0};
  std::atomic<bool> taken{false};
  // The rest is the owning thread's alone.
  std::uint16_t generation = 0;
  unsigned running = 0;         // RunningItem marks in force
  bool loopThread = false;      // bound by a LoopThread at some point
  std::uint64_t transient = 0;  // the binding the current wait added for `other`, or 0
};

namespace {

Slot slots[kSlots];

// The calling thread's slot, once it has one. The initial-exec model makes it one load from the
// thread pointer; the library is linked by its hosts, and a small variable also fits the space the
// loader keeps for a library opened later.
thread_local Slot* mine __attribute__((tls_model("initial-exec"))) = nullptr;

std::uint32_t indexOf(const Slot* slot) { return static_cast<std::uint32_t>(slot - slots); }

// An active object's key: its address, or 0 for one whose address does not fit the 48 bits the
// table's entries keep (never on the platforms this builds for; such an object is not tracked).
std::uint64_t keyOf(const IActiveObject* activeObject) {
  const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(activeObject));
  return (address >> 48) != 0 ? 0 : address;
}

// The table of bindings: which slot runs which active object's items. An entry is
// (key << 16) | (slot index << 1) | loop, or 0 when free; a loop binding stays while the loop's
// adapter lives, a running one only while an item runs. Eight entries share a cache line; a key
// whose line is full is not bound (its cycles go unseen; nothing is refused for it).
constexpr std::size_t kWays = 8;
constexpr std::size_t kSets = 1024;
constexpr std::uint64_t kLoopBit = 1;
struct alignas(64) Set {
  std::atomic<std::uint64_t> way[kWays];
};
Set table[kSets];

Set& setOf(std::uint64_t key) { return table[(key * 0x9E3779B97F4A7C15ULL) >> 54]; }
std::uint64_t keyIn(std::uint64_t entry) { return entry >> 16; }
Slot* slotIn(std::uint64_t entry) { return &slots[(entry >> 1) & (kSlots - 1)]; }
std::uint64_t entryFor(std::uint64_t key, const Slot* slot, std::uint64_t loop) {
  return (key << 16) | (static_cast<std::uint64_t>(indexOf(slot)) << 1) | loop;
}

// Adds the entry unless the same one is there already; returns it, or 0 when nothing was added.
std::uint64_t addEntry(std::uint64_t entry) {
  Set& set = setOf(keyIn(entry));
  for (auto& way : set.way) {
    if (way.load() == entry) return 0;
  }
  for (auto& way : set.way) {
    std::uint64_t expected = 0;
    if (way.load() == 0 && way.compare_exchange_strong(expected, entry)) return entry;
  }
  return 0;
}

void removeEntry(std::uint64_t entry) {
  if (entry == 0) return;
  for (auto& way : setOf(keyIn(entry)).way) {
    std::uint64_t expected = entry;
    if (way.compare_exchange_strong(expected, 0)) return;
  }
}

// The slot that runs `key`'s items: the one running an item of it now, else its loop's thread.
Slot* runnerOf(std::uint64_t key) {
  Slot* loop = nullptr;
  for (auto& way : setOf(key).way) {
    const std::uint64_t entry = way.load();
    if (entry == 0 || keyIn(entry) != key) continue;
    if ((entry & kLoopBit) == 0) return slotIn(entry);
    loop = slotIn(entry);
  }
  return loop;
}

// Frees the slot of a thread that ends, with every binding that names it.
void release(void* slot) {
  auto* ending = static_cast<Slot*>(slot);
  ending->edge.store(0);
  const std::uint64_t index = indexOf(ending);
  for (Set& set : table) {
    for (auto& way : set.way) {
      std::uint64_t entry = way.load();
      if (entry != 0 && ((entry >> 1) & (kSlots - 1)) == index) way.compare_exchange_strong(entry, 0);
    }
  }
  ending->running = 0;
  ending->loopThread = false;
  ending->transient = 0;
  if (mine == ending) mine = nullptr;
  ending->taken.store(false);
}

// The key whose destructor releases a thread's slot when the thread ends (the main thread keeps
// its slot). Made when the library loads.
pthread_key_t makeReleaseKey() {
  pthread_key_t key{};
  pthread_key_create(&key, &release);
  return key;
}
const pthread_key_t releaseKey = makeReleaseKey();

// The calling thread's slot, taken on first use; null when every slot is taken.
Slot* ownSlot() {
  if (mine != nullptr) return mine;
  for (std::size_t i = 0; i < kSlots; ++i) {
    bool expected = false;
    if (slots[i].taken.load() || !slots[i].taken.compare_exchange_strong(expected, true)) continue;
    mine = &slots[i];
    pthread_setspecific(releaseKey, mine);
    return mine;
  }
  return nullptr;
}

bool placed(const Slot* slot) { return slot != nullptr && (slot->running > 0 || slot->loopThread); }

// True when following the waits from `key` leads back to `self`, and reading the chain again finds
// it unchanged.
bool closesCycle(const Slot* self, std::uint64_t key) {
  struct Hop {
    std::uint64_t key;
    const Slot* runner;
    std::uint64_t edge;
  };
  Hop hops[kMaxHops];
  std::size_t count = 0;
  std::uint64_t cursor = key;
  for (;;) {
    const Slot* runner = runnerOf(cursor);
    if (runner == nullptr) return false;
    if (runner == self) break;
    const std::uint64_t edge = runner->edge.load();
    if (edge == 0 || count == kMaxHops) return false;
    hops[count++] = Hop{cursor, runner, edge};
    cursor = keyIn(edge);
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (runnerOf(hops[i].key) != hops[i].runner || hops[i].runner->edge.load() != hops[i].edge) return false;
  }
  return runnerOf(cursor) == self;
}

// Made when the library loads, in storage of their own, and never destroyed.
template <class Error>
struct Prepared {
  alignas(Error) unsigned char storage[sizeof(Error)];
  const Error* error = nullptr;
};

const std::system_error& makeCycleRefused() {
  static Prepared<std::system_error> prepared;
  if (prepared.error == nullptr) {
    prepared.error = new (prepared.storage) std::system_error(
        std::make_error_code(std::errc::resource_deadlock_would_occur),
        "a cycle of synchronous calls between active objects was refused: the calling thread would wait for an "
        "active object whose items can only run once it has stopped waiting");
  }
  return *prepared.error;
}

const std::future_error& makeBrokenPromise() {
  static Prepared<std::future_error> prepared;
  if (prepared.error == nullptr) {
    prepared.error = new (prepared.storage) std::future_error(std::future_errc::broken_promise);
  }
  return *prepared.error;
}

// Both are made when the library loads, before any thread can ask for them.
[[maybe_unused]] const bool errorsPrepared = (makeCycleRefused(), makeBrokenPromise(), true);

}  // namespace

RunningItem::RunningItem(const IActiveObject* activeObject) noexcept : binding(0) {
  if (kCheckOff) return;
  Slot* self = ownSlot();
  if (self == nullptr) return;
  ++self->running;
  const std::uint64_t key = keyOf(activeObject);
  if (key != 0) binding = addEntry(entryFor(key, self, 0));
}

RunningItem::~RunningItem() {
  if (kCheckOff) return;
  removeEntry(binding);
  if (mine != nullptr && mine->running > 0) --mine->running;
}

void LoopThread::bind() noexcept {
  if (kCheckOff) return;
  Slot* self = ownSlot();
  if (self == nullptr) return;
  self->loopThread = true;
  const std::uint64_t key = keyOf(object);
  if (key == 0) return;
  const std::uint64_t wanted = entryFor(key, self, kLoopBit);
  if (binding == wanted) return;
  removeEntry(binding);
  binding = addEntry(wanted);
}

void LoopThread::forget() noexcept {
  removeEntry(binding);
  binding = 0;
}

bool runsItemsHere() noexcept { return placed(mine); }

Slot* beginWait(const IActiveObject* target, const IActiveObject* other) {
  if (kCheckOff) return nullptr;
  Slot* self = mine;
  std::uint64_t transient = 0;
  if (!placed(self)) {
    if (other == nullptr || !other->isCurrentThread()) return nullptr;
    self = ownSlot();
    if (self == nullptr) return nullptr;
    const std::uint64_t otherKey = keyOf(other);
    if (otherKey != 0) transient = addEntry(entryFor(otherKey, self, 0));
  }
  const std::uint64_t key = keyOf(target);
  if (key == 0) {
    removeEntry(transient);
    return nullptr;
  }
  self->transient = transient;
  self->generation = static_cast<std::uint16_t>(self->generation + 1);
  self->edge.store((key << 16) | self->generation);
  if (closesCycle(self, key)) {
    leaveWait(self);
    throw cycleRefused();
  }
  return self;
}

void endWait(Slot* slot) noexcept {
  if (slot != nullptr) slot->edge.store(0);
}

void leaveWait(Slot* slot) noexcept {
  if (slot == nullptr) return;
  slot->edge.store(0);
  removeEntry(std::exchange(slot->transient, 0));
}

const std::system_error& cycleRefused() noexcept { return makeCycleRefused(); }
const std::future_error& brokenPromise() noexcept { return makeBrokenPromise(); }

}  // namespace qel::iface::ao::waits
