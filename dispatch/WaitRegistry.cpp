// This source builds the library that QEL_AO_WAITS_EXPORT exports from.
#define QEL_AO_WAITS_BUILDING
#include "dispatch/WaitRegistry.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "dispatch/Probes.h"
#include "external/IActiveObject.h"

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

// A field of the thread that owns a slot: a relaxed atomic, so that the slot's next owner, whom
// nothing orders after the last one under ThreadSanitizer (see QuietSync), is no data race.
template <class T>
class Owned {
 public:
  T get() const noexcept { return value.load(std::memory_order_relaxed); }
  void set(T next) noexcept { value.store(next, std::memory_order_relaxed); }

 private:
  std::atomic<T> value{};
};

// The registry only watches the threads' waits; it hands nothing over between them. Under
// ThreadSanitizer its atomics would still order the threads that touch them, and so hide the
// host's own races (a thread that registered a wait or ran an item would seem to happen before
// every later one that does), so there it tells ThreadSanitizer to ignore the synchronisation of
// everything it does.
#if defined(__SANITIZE_THREAD__)
#define QEL_AO_WAITS_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QEL_AO_WAITS_TSAN 1
#endif
#endif
#if defined(QEL_AO_WAITS_TSAN)
extern "C" void AnnotateIgnoreSyncBegin(const char* file, int line);
extern "C" void AnnotateIgnoreSyncEnd(const char* file, int line);
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
extern "C" void AnnotateIgnoreWritesBegin(const char* file, int line);
extern "C" void AnnotateIgnoreWritesEnd(const char* file, int line);
struct QuietSync {
  QuietSync() noexcept { AnnotateIgnoreSyncBegin(__FILE__, __LINE__); }
  ~QuietSync() { AnnotateIgnoreSyncEnd(__FILE__, __LINE__); }
  QuietSync(const QuietSync&) = delete;
  QuietSync& operator=(const QuietSync&) = delete;
};
#else
struct QuietSync {};
#endif

// Built with QEL_AO_WAITS_CHECK_OFF (a benchmark's baseline only), the registry marks, binds and
// registers nothing, so no wait is ever refused.
#if defined(QEL_AO_WAITS_CHECK_OFF)
constexpr bool kCheckOff = true;
#else
constexpr bool kCheckOff = false;
#endif

}  // namespace

struct alignas(64) Slot {
  // What the thread waits for: (active object << 16) | held | generation, 0 while it waits for
  // nothing; held (kHeldBit) when the thread keeps the active object alive until it has left the
  // wait (see beginHeldWait).
  // Set and cleared by the thread, cleared by whoever produces what it waits for; read by walks
  // and snapshots.
  std::atomic<std::uint64_t> edge{0};
  std::atomic<bool> taken{false};
  // What a snapshot shows of the wait: written by the thread before it publishes the edge, read
  // under the edge as under a sequence lock (see waitsInFlight).
  std::atomic<std::thread::id> thread{};
  std::atomic<const char*> operation{nullptr};
  std::atomic<std::int64_t> since{0};  // steady clock, nanoseconds
  // Questions put to the thread (see ask): one at a time, by the asking thread that holds
  // `askedBy` (its slot's index + 1); `answer` is one of Answer's values.
  std::atomic<std::uint32_t> askedBy{0};
  std::atomic<const IActiveObject*> question{nullptr};
  std::atomic<int> answer{0};
  // How to wake the thread while it sleeps in a wait (see park).
  std::atomic<WakeFunction> wake{nullptr};
  std::atomic<void*> wakeContext{nullptr};
  // Other threads holding the thread's current wait for a moment (calling `wake`, or asking an
  // active object it waits for about themselves): unpark() and leaveWait() wait until none does.
  std::atomic<unsigned> holds{0};
  // The rest is the owning thread's alone.
  Owned<std::uint16_t> generation;
  Owned<unsigned> running;             // RunningItem marks in force
  Owned<bool> ranItems;                // a RunningItem mark was made at some point
  Owned<bool> loopThread;              // bound by a LoopThread at some point
  Owned<std::uint64_t> transient;      // the binding the current wait added for `other`, or 0
  Owned<const IActiveObject*> target;  // what the current wait is for, for the probes
  // The thread's last RunningItem binding, left idle in its way when the mark ended (see kIdleBit),
  // or 0; and that way.
  Owned<std::uint64_t> kept;
  Owned<std::atomic<std::uint64_t>*> keptIn;
};

namespace {

Slot slots[kSlots];
// One past the highest slot ever taken: how far a snapshot looks.
std::atomic<std::size_t> slotsBound{0};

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
// A running binding whose mark ends is not removed but left idle (kIdleBit set): a trace of the
// thread that ran the active object's last item there, which tells a wait whom to ask whether it
// runs that active object (see beginHeldWait). The thread keeps the way of its last one: its next
// mark of the same active object, the common case of an active object's own thread, takes it back
// with one compare-and-swap instead of a pass over the line, which takes back any other. An idle
// entry binds nothing: walks and snapshots skip it, and a thread that finds no free way in a line
// takes an idle one over (its owner then makes a new entry on its next mark).
constexpr std::size_t kWays = 8;
constexpr std::size_t kSets = 1024;
constexpr std::uint64_t kLoopBit = 1;
constexpr std::uint64_t kIdleBit = std::uint64_t{1} << 13;
static_assert((kSlots << 1) <= kIdleBit, "the idle bit lies above the slot index");
struct alignas(64) Set {
  std::atomic<std::uint64_t> way[kWays];
};
Set table[kSets];

// The edge's flag for a wait whose thread keeps the active object alive (see Slot::edge).
constexpr std::uint64_t kHeldBit = std::uint64_t{1} << 15;
constexpr std::uint16_t kGenerationMask = 0x7FFF;

Set& setOf(std::uint64_t key) { return table[(key * 0x9E3779B97F4A7C15ULL) >> 54]; }
std::uint64_t keyIn(std::uint64_t entry) { return entry >> 16; }
Slot* slotIn(std::uint64_t entry) { return &slots[(entry >> 1) & (kSlots - 1)]; }
// True for an entry that binds a slot now: neither free nor idle.
bool binds(std::uint64_t entry) { return entry != 0 && (entry & kIdleBit) == 0; }
std::uint64_t entryFor(std::uint64_t key, const Slot* slot, std::uint64_t loop) {
  return (key << 16) | (static_cast<std::uint64_t>(indexOf(slot)) << 1) | loop;
}

// Adds the entry unless the same one is there already, in a free way or else in an idle one;
// returns it, or 0 when nothing was added. A mark (TakeBack) takes back the same binding left
// idle, which its end leaves idle again; a binding that is removed when it ends (a wait's
// transient one) leaves that trace alone, so that it outlives the binding.
template <bool TakeBack = true>
std::uint64_t addEntry(std::uint64_t entry) {
  Set& set = setOf(keyIn(entry));
  for (;;) {
    std::atomic<std::uint64_t>* free = nullptr;
    std::atomic<std::uint64_t>* idle = nullptr;
    std::uint64_t idleEntry = 0;
    for (auto& way : set.way) {
      const std::uint64_t found = way.load();
      if (found == entry) return 0;
      if (found == (entry | kIdleBit)) {
        if (!TakeBack) continue;
        // This binding, left idle: taken back, unless another thread took the way over meanwhile.
        std::uint64_t idle = found;
        if (way.compare_exchange_strong(idle, entry)) return entry;
        continue;
      }
      if (found == 0) {
        if (free == nullptr) free = &way;
      } else if ((found & kIdleBit) != 0 && idle == nullptr) {
        idle = &way;
        idleEntry = found;
      }
    }
    std::uint64_t expected = free != nullptr ? 0 : idleEntry;
    std::atomic<std::uint64_t>* into = free != nullptr ? free : idle;
    if (into == nullptr) return 0;
    if (into->compare_exchange_strong(expected, entry)) return entry;
    // Another thread took that way first: look again.
  }
}

// True when the table holds `entry`.
bool inTable(std::uint64_t entry) {
  for (auto& way : setOf(keyIn(entry)).way) {
    if (way.load() == entry) return true;
  }
  return false;
}

void removeEntry(std::uint64_t entry) {
  if (entry == 0) return;
  for (auto& way : setOf(keyIn(entry)).way) {
    std::uint64_t expected = entry;
    if (way.compare_exchange_strong(expected, 0)) return;
  }
}

// Removes every entry of `activeObject` that `which` selects.
template <class Which>
void removeEntriesOf(const IActiveObject* activeObject, Which which) {
  const std::uint64_t key = keyOf(activeObject);
  if (key == 0) return;
  for (auto& way : setOf(key).way) {
    std::uint64_t entry = way.load();
    if (keyIn(entry) == key && which(entry)) way.compare_exchange_strong(entry, 0);
  }
}

// The slot that runs `key`'s items: the one running an item of it now, else its loop's thread.
// For the wait of `self`, in the same pass, `askable` (when given) tells, when no slot runs `key`'s
// items, whether another thread could answer that it does: `key` left no trace (it has run no item,
// or its traces were taken over), or a thread other than `self` whose trace it left waits now. A
// thread that waits for nothing closes no cycle, so the usual wait, for an idle active object whose
// thread is idle too, asks nobody.
Slot* runnerOf(std::uint64_t key, const Slot* self = nullptr, bool* askable = nullptr) {
  Slot* loop = nullptr;
  bool traced = false;
  bool traceWaits = false;
  for (auto& way : setOf(key).way) {
    const std::uint64_t entry = way.load();
    // A free way holds no key (keys are never 0), an idle one binds nothing.
    if (keyIn(entry) != key) continue;
    if ((entry & kIdleBit) != 0) {
      if (askable != nullptr) {
        const Slot* tracing = slotIn(entry);
        traced = true;
        traceWaits = traceWaits || (tracing != self && tracing->edge.load() != 0);
      }
      continue;
    }
    if ((entry & kLoopBit) == 0) return slotIn(entry);
    loop = slotIn(entry);
  }
  if (askable != nullptr) *askable = !traced || traceWaits;
  return loop;
}

// Frees the slot of a thread that ends, with every binding that names it.
void release(void* slot) {
  [[maybe_unused]] QuietSync quiet;
  auto* ending = static_cast<Slot*>(slot);
  ending->edge.store(0);
  const std::uint64_t index = indexOf(ending);
  for (Set& set : table) {
    for (auto& way : set.way) {
      std::uint64_t entry = way.load();
      if (entry != 0 && ((entry >> 1) & (kSlots - 1)) == index) way.compare_exchange_strong(entry, 0);
    }
  }
  ending->running.set(0);
  ending->ranItems.set(false);
  ending->loopThread.set(false);
  ending->transient.set(0);
  ending->kept.set(0);
  ending->keptIn.set(nullptr);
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
    std::size_t bound = slotsBound.load();
    while (bound < i + 1 && !slotsBound.compare_exchange_weak(bound, i + 1)) {
    }
    // Released: a snapshot that reads the new id under the previous owner's edge sees that edge
    // gone when it reads the edge again.
    slots[i].thread.store(std::this_thread::get_id(), std::memory_order_release);
    mine = &slots[i];
    pthread_setspecific(releaseKey, mine);
    return mine;
  }
  return nullptr;
}

bool placed(const Slot* slot) { return slot != nullptr && (slot->running.get() > 0 || slot->loopThread.get()); }

// Under ThreadSanitizer, undoes a QuietSync for its scope: an active object's isCurrentThread()
// is asked with its own synchronisation counted, and a question hands the asking thread's history
// to the thread that answers it, which uses the asker's active object.
// IgnoredAccesses hides the accesses of its scope: waking a sleeping wait touches that wait's
// mutex and condition variable, which nothing the registry lets ThreadSanitizer see orders after
// their making.
#if defined(QEL_AO_WAITS_TSAN)
struct LoudSync {
  LoudSync() noexcept { AnnotateIgnoreSyncEnd(__FILE__, __LINE__); }
  ~LoudSync() { AnnotateIgnoreSyncBegin(__FILE__, __LINE__); }
  LoudSync(const LoudSync&) = delete;
  LoudSync& operator=(const LoudSync&) = delete;
};
struct IgnoredAccesses {
  IgnoredAccesses() noexcept {
    AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
    AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
  }
  ~IgnoredAccesses() {
    AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
    AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
  }
  IgnoredAccesses(const IgnoredAccesses&) = delete;
  IgnoredAccesses& operator=(const IgnoredAccesses&) = delete;
};
#else
struct LoudSync {};
struct IgnoredAccesses {};
#endif

const IActiveObject* objectOf(std::uint64_t key) {
  return reinterpret_cast<const IActiveObject*>(static_cast<std::uintptr_t>(key));
}

// `activeObject`'s own answer on the calling thread; an exception counts as no.
bool runsOnCallingThread(const IActiveObject* activeObject) noexcept {
  [[maybe_unused]] LoudSync loud;
  try {
    return activeObject->isCurrentThread();
  } catch (...) {
    return false;
  }
}

// Keeps the current wait of another thread from being left while it lives (see Slot::holds).
// held() tells whether that thread still waits the wait `edge`; only then is what it keeps alive
// for the wait still alive.
class Hold {
 public:
  Hold(Slot* slot, std::uint64_t edge) noexcept : slot_(slot) {
    slot_->holds.fetch_add(1);
    held_ = slot_->edge.load() == edge;
  }
  // Let go where ThreadSanitizer sees it: the waiting thread, once no one holds its wait, may let
  // go of what it kept alive, which the holder may just have asked (its isCurrentThread()).
  ~Hold() {
    [[maybe_unused]] LoudSync loud;
    slot_->holds.fetch_sub(1);
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  bool held() const noexcept { return held_; }

 private:
  Slot* slot_;
  bool held_;
};

// The states of a question (Slot::answer).
enum Answer : int { kNone = 0, kOpen, kTaken, kYes, kNo, kWithdrawn };

// Answers the question open for `self`, if any, by the active object's own isCurrentThread().
void answerOpen(Slot* self) noexcept {
  if (self->answer.load() != kOpen) return;
  const IActiveObject* asked = nullptr;
  {
    [[maybe_unused]] LoudSync loud;
    int open = kOpen;
    if (!self->answer.compare_exchange_strong(open, kTaken)) return;
    // Taken before it is read: the asker stored the question before it opened it, and now waits
    // for the answer, keeping the active object alive.
    asked = self->question.load();
  }
  const bool yes = asked != nullptr && runsOnCallingThread(asked);
  // Handed over where ThreadSanitizer sees it, as the question is: once it has the answer, the
  // asker may let the active object go (a ReferenceActiveObject asked about in its destructor).
  [[maybe_unused]] LoudSync loud;
  self->answer.store(yes ? kYes : kNo);
}

// Waits, on `slot`'s own thread, until no other thread holds its wait, answering the questions
// put meanwhile (a holder may be asking one); a holder lets go within a question.
void waitForHolders(Slot* slot) noexcept {
  for (;;) {
    {
      [[maybe_unused]] LoudSync loud;  // see ~Hold
      if (slot->holds.load() == 0) return;
    }
    answerOpen(slot);
    std::this_thread::yield();
  }
}

// Wakes `slot`'s thread if it sleeps in a wait; false when it does not sleep there now.
bool wakeUp(Slot* slot) noexcept {
  slot->holds.fetch_add(1);
  const WakeFunction wake = slot->wake.load();
  if (wake != nullptr) {
    [[maybe_unused]] IgnoredAccesses ignored;
    wake(slot->wakeContext.load(std::memory_order_relaxed));
  }
  slot->holds.fetch_sub(1);
  return wake != nullptr;
}

// Asks the thread of `asked`, whose wait `edge` is in force, whether it runs `target`'s items.
// The calling thread answers its own questions meanwhile, so two threads asking each other both get
// their answer. No answer within the bound, or the asked thread leaving the wait, counts as no.
bool ask(Slot* self, Slot* asked, const IActiveObject* target, std::uint64_t edge) noexcept {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  const auto gaveUp = [&] { return asked->edge.load() != edge || std::chrono::steady_clock::now() > deadline; };
  const std::uint32_t me = indexOf(self) + 1;
  for (;;) {
    std::uint32_t nobody = 0;
    if (asked->askedBy.compare_exchange_strong(nobody, me)) break;
    answerOpen(self);
    if (gaveUp()) return false;
    std::this_thread::yield();
  }
  asked->question.store(target);
  {
    [[maybe_unused]] LoudSync loud;
    asked->answer.store(kOpen);
  }
  bool woken = false;
  bool yes = false;
  for (;;) {
    int answer = kNone;
    {
      [[maybe_unused]] LoudSync loud;
      answer = asked->answer.load();
    }
    if (answer == kYes || answer == kNo) {
      yes = answer == kYes;
      break;
    }
    if (answer == kOpen) {
      if (!woken) woken = wakeUp(asked);
      int open = kOpen;
      if (gaveUp() && asked->answer.compare_exchange_strong(open, kWithdrawn)) break;
    }
    answerOpen(self);
    std::this_thread::yield();
  }
  asked->question.store(nullptr);
  asked->askedBy.store(0);
  return yes;
}

// Whether the thread of `slot` may be the one that runs `key`'s items, for a question about them:
// it left an idle trace of them, or `key` left none anywhere (an active object that has run no item
// yet, or whose traces were taken over).
bool mayRun(std::uint64_t key, const Slot* slot) {
  bool traced = false;
  for (auto& way : setOf(key).way) {
    const std::uint64_t entry = way.load();
    if ((entry & kIdleBit) == 0 || keyIn(entry) != key) continue;
    if (slotIn(entry) == slot) return true;
    traced = true;
  }
  return !traced;
}

// The search for a cycle of waits that leads back to the calling thread `self`, whose own wait is
// published already. It collects members: threads that wait, in a chain of waits found to lead back
// to `self`, each with one link, the thread that runs the items its wait is for (as the table says,
// or as that thread answered when asked; `self` answers for itself, by the active object's own
// isCurrentThread()). A chain that ends at an active object that no thread is known to run, waited
// for by a thread that keeps it alive (a wrapper's call), is left open; the members are then asked,
// in rounds, whether they run the active object at the end of each open chain, so a ring of threads
// that the registry knows nothing of (each in a host's own job) is found one thread per round. Each
// round walks every waiting thread again (but those whose wait began after the caller's) and asks
// only the members found in the round before, so the open chains are kept nowhere and any number of
// other waits in flight (threads waiting for a busy loop nobody is known to run) takes no room from
// the ring's. Only threads that may run it are asked (see mayRun), each at most once a round about
// one active object, and only members: a thread whose chain does not lead back is never woken. A
// found cycle is confirmed by reading its edges again: a chain read twice alike existed whole at
// one moment between the reads. Bounded in members (and so in rounds); what lies beyond finds
// nothing. Allocates nothing.
class CycleSearch {
 public:
  explicit CycleSearch(Slot* self) noexcept : self_(self) {}
  CycleSearch(const CycleSearch&) = delete;
  CycleSearch& operator=(const CycleSearch&) = delete;

  // True when `runner`, the thread that runs the items of `key` that `self` waits for, leads back
  // to `self`.
  bool reaches(Slot* runner, std::uint64_t key) {
    if (walk(runner, runner->edge.load()) == Walked::pending) {
      walkAll();
      while (!member(runner) && askRound()) {
      }
    }
    return member(runner) && runnerOf(key) == runner && confirmed(runner);
  }

  // True when a member answers that it runs the items of `target` (key), which no thread is known
  // to run and which `self` keeps alive.
  bool someoneRuns(const IActiveObject* target, std::uint64_t key) {
    std::size_t asked = 0;  // members asked about `target` so far
    const auto found = [&] {
      for (; asked < count_; ++asked) {
        const Link& link = links_[asked];
        if (!mayRun(key, link.slot())) continue;
        if (ask(self_, link.slot(), target, link.edge) && link.slot()->edge.load() == link.edge &&
            confirmed(link.slot())) {
          return true;
        }
      }
      return false;
    };
    // The threads of its traces first; every waiting thread when it left none.
    bool traced = false;
    bool open = false;
    for (auto& way : setOf(key).way) {
      const std::uint64_t entry = way.load();
      if ((entry & kIdleBit) == 0 || keyIn(entry) != key) continue;
      traced = true;
      Slot* const tracing = slotIn(entry);
      if (tracing != self_) open = walk(tracing, tracing->edge.load()) == Walked::pending || open;
    }
    if (!traced) open = walkAll();
    if (found()) return true;
    if (!open) return false;
    walkAll();
    while (!found()) {
      if (!askRound()) return false;
    }
    return true;
  }

 private:
  // A member and its link, in 16 bytes (slots by index), so that a search keeps a few hundred.
  // Trivially made: the search's array of them is written only as far as it is used.
  struct Link {
    Link() = default;
    Link(Slot* member, std::uint64_t wait, Slot* runner, bool fromTable) noexcept
        : edge(wait),
          slotIndex(static_cast<std::uint16_t>(indexOf(member))),
          nextIndex(static_cast<std::uint16_t>(indexOf(runner))),
          known(fromTable) {}
    Slot* slot() const noexcept { return &slots[slotIndex]; }
    Slot* next() const noexcept { return &slots[nextIndex]; }  // runs the items the wait is for

    std::uint64_t edge;  // its wait, as read
    std::uint16_t slotIndex;
    std::uint16_t nextIndex;
    bool known;  // the table said so; else `next` answered
  };
  static_assert(std::is_trivially_default_constructible_v<Link>, "a search's links are not written up front");
  static_assert(sizeof(Link) <= 16, "a search keeps a few hundred links on its thread's stack");
  static_assert(kSlots <= 65536, "a link keeps slots by 16-bit index");
  // Where a chain was left open: the thread that waits for an active object no thread is known to
  // run, and that wait.
  struct End {
    Slot* via = nullptr;
    std::uint64_t edge = 0;
  };
  // An answer of this round: whether `slot` runs the items of `key`.
  struct Answered {
    const Slot* slot;
    std::uint64_t key;
    bool yes;
  };
  enum class Walked { reached, pending, dead };

  static constexpr std::size_t kMaxLinks = 256;
  static constexpr std::size_t kMaxAnswers = 32;

  bool member(const Slot* slot, std::size_t upTo) const {
    for (std::size_t i = 0; i < upTo; ++i) {
      if (links_[i].slot() == slot) return true;
    }
    return false;
  }
  bool member(const Slot* slot) const { return member(slot, count_); }

  // Follows the waits from `from` (whose wait is `edge`) through the threads known to run the
  // active objects waited for. Reached: the chain leads back to `self` or to a member, and its
  // threads are members now. Pending: it ends at an active object that no thread is known to run
  // and that a member may be asked about (`end`, when given, tells where).
  Walked walk(Slot* from, std::uint64_t edge, End* end = nullptr) {
    if (edge == 0 || from == self_) return Walked::dead;
    if (member(from)) return Walked::reached;
    const std::size_t start = count_;
    const auto drop = [&] {
      count_ = start;
      return Walked::dead;
    };
    Slot* via = from;
    std::uint64_t viaEdge = edge;
    for (std::size_t hops = 0;; ++hops) {
      if (hops == kMaxHops || count_ == kMaxLinks) return drop();
      const std::uint64_t key = keyIn(viaEdge);
      bool askable = false;
      Slot* const runner = runnerOf(key, self_, &askable);
      if (runner != nullptr) {
        links_[count_++] = Link{via, viaEdge, runner, true};
        if (runner == self_ || member(runner, start)) return Walked::reached;
        if (member(runner, count_ - 1)) return drop();  // a ring of its own, which `self` is not in
        via = runner;
        viaEdge = runner->edge.load();
        if (viaEdge == 0) return drop();
        continue;
      }
      if ((viaEdge & kHeldBit) == 0) return drop();
      {
        Hold hold(via, viaEdge);
        if (!hold.held()) return drop();
        if (runsOnCallingThread(objectOf(key))) {
          links_[count_++] = Link{via, viaEdge, self_, false};
          return Walked::reached;
        }
      }
      count_ = start;
      if (!askable) return Walked::dead;
      if (end != nullptr) *end = End{via, viaEdge};
      return Walked::pending;
    }
  }

  // Walks every waiting thread once; true when a chain was left open.
  bool walkAll() {
    if (walkedAll_) return false;
    walkedAll_ = true;
    bool open = false;
    const std::size_t bound = slotsBound.load();
    for (std::size_t i = 0; i < bound; ++i) open = walk(&slots[i], slots[i].edge.load()) == Walked::pending || open;
    return open;
  }

  // Whether the member `slot` runs the items of `key` (kept alive by the caller's hold), asked at
  // most once a round.
  bool runs(const Link& link, std::uint64_t key) {
    for (std::size_t i = 0; i < answeredCount_; ++i) {
      if (answered_[i].slot == link.slot() && answered_[i].key == key) return answered_[i].yes;
    }
    const bool yes = ask(self_, link.slot(), objectOf(key), link.edge) && link.slot()->edge.load() == link.edge;
    if (answeredCount_ < kMaxAnswers) answered_[answeredCount_++] = Answered{link.slot(), key, yes};
    return yes;
  }

  // One round: walks every waiting thread that is no member again, and asks the members found in
  // the round before (all of them, the first time) whether they run the active object at the end of
  // its chain; a member that does links the chain's last thread, and the chain is walked again.
  // True when it found new members.
  bool askRound() {
    const std::size_t from = askedUpTo_;
    const std::size_t upTo = count_;
    if (from == upTo) return false;
    askedUpTo_ = upTo;
    answeredCount_ = 0;
    const std::size_t bound = slotsBound.load();
    for (std::size_t s = 0; s < bound; ++s) {
      Slot* const waiting = &slots[s];
      const std::uint64_t edge = waiting->edge.load();
      // A wait begun after this thread's looks for the cycle it closes itself, and sees this
      // thread's wait: left to it, so that the wait that closes a cycle is the one refused.
      if (edge == 0 || waiting == self_ || member(waiting) || waiting->since.load() > self_->since.load()) continue;
      End end;
      if (walk(waiting, edge, &end) != Walked::pending) continue;
      if (member(end.via)) continue;
      Hold hold(end.via, end.edge);  // keeps the active object asked about alive
      if (!hold.held()) continue;
      const std::uint64_t key = keyIn(end.edge);
      for (std::size_t i = from; i < upTo && count_ < kMaxLinks; ++i) {
        const Link& link = links_[i];
        if (link.slot() == end.via || !mayRun(key, link.slot()) || !runs(link, key)) continue;
        links_[count_++] = Link{end.via, end.edge, link.slot(), false};
        walk(waiting, edge);
        break;
      }
    }
    return count_ > upTo;
  }

  // Reads the chain from the member `from` back to `self` again: true when every wait on it is the
  // one read before and every thread known to run an active object on it still runs it.
  bool confirmed(const Slot* from) const {
    for (std::size_t steps = 0; steps < count_; ++steps) {
      const Link* link = nullptr;
      for (std::size_t i = 0; i < count_ && link == nullptr; ++i) {
        if (links_[i].slot() == from) link = &links_[i];
      }
      if (link == nullptr || link->slot()->edge.load() != link->edge) return false;
      if (link->known && runnerOf(keyIn(link->edge)) != link->next()) return false;
      if (link->next() == self_) return true;
      from = link->next();
    }
    return false;
  }

  Slot* const self_;
  Link links_[kMaxLinks];
  std::size_t count_ = 0;
  std::size_t askedUpTo_ = 0;  // the members before it were asked about every open chain
  Answered answered_[kMaxAnswers];
  std::size_t answeredCount_ = 0;
  bool walkedAll_ = false;
};

// Out of line, so that the search's storage is in no other frame than its own.
[[gnu::noinline]] bool runnerLeadsBack(Slot* self, Slot* runner, std::uint64_t key) {
  CycleSearch search(self);
  return search.reaches(runner, key);
}

// True when the wait of `self` for `key`, whose items `runner` runs now, closes a cycle.
bool closesCycle(Slot* self, Slot* runner, std::uint64_t key) {
  if (runner == self) return runnerOf(key) == self;
  return runner->edge.load() != 0 && runnerLeadsBack(self, runner, key);
}

// True when a thread that waits, in a chain of waits leading back to `self`, answers that it runs
// the items of `target`, which no thread is known to run and which `self` keeps alive (see
// CycleSearch).
[[gnu::noinline]] bool anotherThreadRuns(Slot* self, const IActiveObject* target, std::uint64_t key) {
  CycleSearch search(self);
  return search.someoneRuns(target, key);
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

// Names of active objects for snapshots: a table like the bindings', each entry the key and up to
// 47 bytes of the name, written under a sequence number so that a snapshot copies a whole name or
// none.
constexpr std::size_t kNameWords = 6;
struct alignas(64) NameEntry {
  std::atomic<std::uint64_t> key{0};
  std::atomic<std::uint32_t> sequence{0};  // odd while the name is written
  std::atomic<std::uint64_t> text[kNameWords];
};
constexpr std::size_t kNameSets = 256;
constexpr std::size_t kNameWays = 4;
NameEntry names[kNameSets][kNameWays];

NameEntry* nameSetOf(std::uint64_t key) { return names[(key * 0x9E3779B97F4A7C15ULL) >> 56]; }

// The name of `key`, or its address when it has none.
std::string nameOf(std::uint64_t key) {
  NameEntry* set = nameSetOf(key);
  for (std::size_t way = 0; way < kNameWays; ++way) {
    NameEntry& entry = set[way];
    if (entry.key.load() != key) continue;
    const std::uint32_t before = entry.sequence.load(std::memory_order_acquire);
    char text[kNameWords * 8];
    for (std::size_t i = 0; i < kNameWords; ++i) {
      const std::uint64_t word = entry.text[i].load(std::memory_order_acquire);
      std::memcpy(text + i * 8, &word, 8);
    }
    if ((before & 1) == 0 && entry.sequence.load(std::memory_order_relaxed) == before && entry.key.load() == key) {
      text[sizeof(text) - 1] = '\0';
      return std::string(text);
    }
  }
  char address[2 + 16 + 1];
  std::snprintf(address, sizeof(address), "0x%llx", static_cast<unsigned long long>(key));
  return std::string(address);
}

// "IFile::checkNumberAndValue" out of a __PRETTY_FUNCTION__ that names the operation as its
// template argument ("... [with auto Operation = &qel::...::IFile::checkNumberAndValue]", or
// clang's "... [Operation = &...]"); any other text as it is.
std::string operationName(const char* operation) {
  if (operation == nullptr) return std::string();
  const std::string text(operation);
  const std::size_t at = text.rfind("= &");
  if (at == std::string::npos) return text;
  std::string name = text.substr(at + 3);
  const std::size_t end = name.find_first_of("];");
  if (end != std::string::npos) name.erase(end);
  // The interface and the operation: the last two components of the qualified name.
  const std::size_t last = name.rfind("::");
  if (last != std::string::npos && last > 0) {
    const std::size_t before = name.rfind("::", last - 1);
    if (before != std::string::npos) name.erase(0, before + 2);
  }
  return name;
}

}  // namespace

RunningItem::RunningItem(const IActiveObject* activeObject) noexcept : binding(0) {
  [[maybe_unused]] QuietSync quiet;
  if (kCheckOff) return;
  Slot* self = ownSlot();
  if (self == nullptr) return;
  self->running.set(self->running.get() + 1);
  const std::uint64_t key = keyOf(activeObject);
  if (key == 0) {
    self->ranItems.set(true);
    return;
  }
  const std::uint64_t entry = entryFor(key, self, 0);
  if (self->kept.get() == entry) {
    // The binding this thread left idle: taken back unless another thread took its way over, or
    // an outer mark of the same active object holds it (then the pass below finds it bound).
    std::uint64_t expected = entry | kIdleBit;
    if (self->keptIn.get()->compare_exchange_strong(expected, entry)) {
      binding = entry;
      return;
    }
  }
  // Set on this path only: the one above needs a binding that an earlier mark here left kept.
  self->ranItems.set(true);
  binding = addEntry(entry);
}

namespace {

// Ends the binding `entry` of a mark on the thread of `self`: left idle in its way, which becomes
// the thread's kept one unless an outer mark holds the kept one now.
void endBinding(Slot* self, std::uint64_t entry) {
  std::atomic<std::uint64_t>* keptIn = self->keptIn.get();
  const std::uint64_t kept = self->kept.get();
  // Only this thread writes its bound entries, so stores do: no other thread changes a bound way.
  if (kept == entry && keptIn != nullptr && keptIn->load() == entry) {
    keptIn->store(entry | kIdleBit);  // this mark's own way, taken back in the constructor
    return;
  }
  const bool outerHoldsKept = keptIn != nullptr && keptIn->load() == kept;
  for (auto& way : setOf(keyIn(entry)).way) {
    if (way.load() == entry) {
      way.store(entry | kIdleBit);
      if (!outerHoldsKept) {
        self->kept.set(entry);
        self->keptIn.set(&way);
      }
      return;
    }
  }
}

}  // namespace

RunningItem::~RunningItem() {
  [[maybe_unused]] QuietSync quiet;
  if (kCheckOff) return;
  Slot* self = mine;
  if (self == nullptr) {
    removeEntry(binding);
    return;
  }
  if (binding != 0) endBinding(self, binding);
  if (self->running.get() > 0) self->running.set(self->running.get() - 1);
}

void LoopThread::bind() noexcept {
  [[maybe_unused]] QuietSync quiet;
  if (kCheckOff || forgotten.load()) return;
  Slot* self = ownSlot();
  if (self == nullptr) return;
  self->loopThread.set(true);
  const std::uint64_t key = keyOf(object);
  if (key == 0) return;
  const std::uint64_t wanted = entryFor(key, self, kLoopBit);
  // Bound here already, unless the thread that had this slot before ended: its end dropped the
  // entry, and this thread, in the same slot, makes the same one again.
  if (binding.load() == wanted && inTable(wanted)) return;
  const std::uint64_t added = addEntry(wanted);
  const std::uint64_t previous = binding.exchange(added);
  if (previous != added) removeEntry(previous);
  // A forget() that came in between dropped the old entry; the new one goes too.
  if (forgotten.load()) removeEntry(binding.exchange(0));
}

void LoopThread::forget() noexcept {
  [[maybe_unused]] QuietSync quiet;
  forgotten.store(true);
  removeEntry(binding.exchange(0));
}

void bindThread(const IActiveObject* activeObject) noexcept {
  [[maybe_unused]] QuietSync quiet;
  if (kCheckOff) return;
  Slot* self = ownSlot();
  if (self == nullptr) return;
  self->loopThread.set(true);
  const std::uint64_t key = keyOf(activeObject);
  if (key != 0) addEntry(entryFor(key, self, kLoopBit));
}

void forgetThread(const IActiveObject* activeObject) noexcept {
  [[maybe_unused]] QuietSync quiet;
  removeEntriesOf(activeObject, [](std::uint64_t entry) { return binds(entry) && (entry & kLoopBit) != 0; });
}

bool runsItemsHere() noexcept {
  const Slot* self = mine;
  return self != nullptr && (self->ranItems.get() || self->loopThread.get());
}

namespace {

Slot* begin(const IActiveObject* target, const IActiveObject* other, const char* operation, bool held) {
  if (kCheckOff) return nullptr;
  // Asked before the registry quiets ThreadSanitizer: the active object's own synchronisation
  // counts.
  const bool known = placed(mine);
  const bool onOther = !known && other != nullptr && other->isCurrentThread();
  [[maybe_unused]] QuietSync quiet;
  Slot* self = ownSlot();
  if (self == nullptr) return nullptr;
  std::uint64_t transient = 0;
  if (onOther) {
    const std::uint64_t otherKey = keyOf(other);
    // Removed when the wait is left: the trace of `other`'s last item here, if any, stays.
    if (otherKey != 0) transient = addEntry<false>(entryFor(otherKey, self, 0));
  }
  const std::uint64_t key = keyOf(target);
  if (key == 0) {
    removeEntry(transient);
    return nullptr;
  }
  self->transient.set(transient);
  self->target.set(target);
  // The details first, then the edge that publishes them. They are stored with release, so that a
  // snapshot that reads them (with acquire) sees the previous wait's end when it reads the edge
  // again (see waitsInFlight).
  self->operation.store(operation, std::memory_order_release);
  self->since.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count(),
      std::memory_order_release);
  const auto generation = static_cast<std::uint16_t>((self->generation.get() + 1) & kGenerationMask);
  self->generation.set(generation);
  self->edge.store((key << 16) | (held ? kHeldBit : 0) | generation);
  QEL_AO_PROBE(wait_begun, operation, target);
  // Any thread's wait is checked, and where the registry does not know who runs an active object
  // along the chain, a wait that keeps it alive asks the waiting threads: any thread may run an
  // active object's items unbeknown to the registry (a host's own job on its loop, or another
  // active object's item on a shared thread), also one that has run no item of the library's yet.
  // For an active object that ran items, only the threads of its traces are asked.
  bool askable = false;
  Slot* const runner = runnerOf(key, self, &askable);
  if ((runner != nullptr && closesCycle(self, runner, key)) ||
      (held && runner == nullptr && askable && anotherThreadRuns(self, target, key))) {
    QEL_AO_PROBE(cycle_refused, operation, target);
    leaveWait(self);
    throw cycleRefused();
  }
  return self;
}

}  // namespace

Slot* beginWait(const IActiveObject* target, const IActiveObject* other, const char* operation) {
  return begin(target, other, operation, false);
}

Slot* beginHeldWait(const IActiveObject* target, const IActiveObject* other, const char* operation) {
  return begin(target, other, operation, true);
}

void endWait(Slot* slot) noexcept {
  [[maybe_unused]] QuietSync quiet;
  if (slot != nullptr) slot->edge.store(0);
}

void leaveWait(Slot* slot) noexcept {
  [[maybe_unused]] QuietSync quiet;
  if (slot == nullptr) return;
  slot->edge.store(0);
  waitForHolders(slot);  // a thread holding the wait may be asking about what it kept alive
  removeEntry(slot->transient.get());
  slot->transient.set(0);
  QEL_AO_PROBE(wait_ended, slot->operation.load(std::memory_order_relaxed), slot->target.get());
}

bool park(Slot* slot, WakeFunction wake, void* context) noexcept {
  [[maybe_unused]] QuietSync quiet;
  if (slot == nullptr) return false;
  slot->wakeContext.store(context, std::memory_order_relaxed);
  slot->wake.store(wake);
  return slot->answer.load() == kOpen;
}

void unpark(Slot* slot) noexcept {
  [[maybe_unused]] QuietSync quiet;
  if (slot == nullptr) return;
  slot->wake.store(nullptr);
  waitForHolders(slot);  // a thread may be calling `wake`
}

void answerQuestion(Slot* slot) noexcept {
  [[maybe_unused]] QuietSync quiet;
  if (slot != nullptr) answerOpen(slot);
}

void nameActiveObject(const IActiveObject* activeObject, const char* name) noexcept {
  [[maybe_unused]] QuietSync quiet;
  const std::uint64_t key = keyOf(activeObject);
  if (key == 0 || name == nullptr) return;
  NameEntry* set = nameSetOf(key);
  NameEntry* entry = nullptr;
  for (std::size_t way = 0; way < kNameWays && entry == nullptr; ++way) {
    if (set[way].key.load() == key) entry = &set[way];
  }
  for (std::size_t way = 0; way < kNameWays && entry == nullptr; ++way) {
    std::uint64_t expected = 0;
    if (set[way].key.compare_exchange_strong(expected, key)) entry = &set[way];
  }
  if (entry == nullptr) return;
  char text[kNameWords * 8] = {};
  std::strncpy(text, name, sizeof(text) - 1);
  const std::uint32_t sequence = entry->sequence.load(std::memory_order_relaxed);
  entry->sequence.store(sequence + 1, std::memory_order_relaxed);
  for (std::size_t i = 0; i < kNameWords; ++i) {
    std::uint64_t word = 0;
    std::memcpy(&word, text + i * 8, 8);
    entry->text[i].store(word, std::memory_order_release);  // read with acquire: see nameOf
  }
  entry->sequence.store(sequence + 2, std::memory_order_release);
}

void forgetTraces(const IActiveObject* activeObject) noexcept {
  [[maybe_unused]] QuietSync quiet;
  removeEntriesOf(activeObject, [](std::uint64_t entry) { return (entry & kIdleBit) != 0; });
}

void forgetName(const IActiveObject* activeObject) noexcept {
  // The traces its items left (see kIdleBit) go too: an active object made later at this address
  // runs its items elsewhere, and a trace would have the registry ask only the old one's thread.
  forgetTraces(activeObject);
  [[maybe_unused]] QuietSync quiet;
  const std::uint64_t key = keyOf(activeObject);
  if (key == 0) return;
  NameEntry* set = nameSetOf(key);
  for (std::size_t way = 0; way < kNameWays; ++way) {
    std::uint64_t expected = key;
    set[way].key.compare_exchange_strong(expected, 0);
  }
}

std::vector<WaitInFlight> waitsInFlight() {
  [[maybe_unused]] QuietSync quiet;
  std::vector<WaitInFlight> waits;
  const std::size_t bound = slotsBound.load();
  for (std::size_t i = 0; i < bound; ++i) {
    Slot& slot = slots[i];
    // Read as under a sequence lock: the edge, the details, the edge again. A wait whose edge is
    // the same before and after (its generation included) was in flight all along, and the
    // details read in between are its own: the details are loaded with acquire, so a detail of a
    // later wait makes the end of this one visible to the second read of the edge.
    const std::uint64_t edge = slot.edge.load(std::memory_order_acquire);
    if (edge == 0) continue;
    const std::thread::id thread = slot.thread.load(std::memory_order_acquire);
    const char* operation = slot.operation.load(std::memory_order_acquire);
    const std::int64_t since = slot.since.load(std::memory_order_acquire);
    const IActiveObject* runs = nullptr;
    for (Set& set : table) {
      for (auto& way : set.way) {
        const std::uint64_t entry = way.load(std::memory_order_relaxed);
        if (binds(entry) && slotIn(entry) == &slot && (runs == nullptr || (entry & kLoopBit) == 0)) {
          runs = reinterpret_cast<const IActiveObject*>(static_cast<std::uintptr_t>(keyIn(entry)));
        }
      }
    }
    if (slot.edge.load(std::memory_order_relaxed) != edge) continue;
    WaitInFlight wait;
    wait.thread = thread;
    wait.runsItemsOf = runs;
    wait.waitsFor = reinterpret_cast<const IActiveObject*>(static_cast<std::uintptr_t>(keyIn(edge)));
    if (runs != nullptr) wait.runsItemsOfName = nameOf(keyOf(runs));
    wait.waitsForName = nameOf(keyIn(edge));
    wait.operation = operationName(operation);
    wait.since = std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(since)));
    waits.push_back(std::move(wait));
  }
  std::sort(waits.begin(), waits.end(), [](const WaitInFlight& a, const WaitInFlight& b) { return a.since < b.since; });
  return waits;
}

const std::system_error& cycleRefused() noexcept { return makeCycleRefused(); }
const std::future_error& brokenPromise() noexcept { return makeBrokenPromise(); }

}  // namespace qel::iface::ao::waits
