// Which thread runs which active object's items, and which thread waits for which active object:
// lets a synchronous call refuse to close a cycle of waits instead of hanging. The registry lives
// in a small shared library of its own (libqel_ao_waits), so that every library and host that
// posts calls or waits for them shares one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "../external/Visibility.h"

namespace qel::iface::ao {
class IActiveObject;
}  // namespace qel::iface::ao

#if defined(_WIN32)
#if defined(QEL_AO_WAITS_BUILDING)
#define QEL_AO_WAITS_EXPORT __declspec(dllexport)
#else
#define QEL_AO_WAITS_EXPORT __declspec(dllimport)
#endif
#else
#define QEL_AO_WAITS_EXPORT __attribute__((visibility("default")))
#endif

namespace qel::iface::ao::waits {

// A thread's entry in the registry; opaque outside it.
struct Slot;

// Marks the calling thread as the one that runs `activeObject`'s items for the lifetime of the
// mark (an item of it runs inside). Marks nest. Allocates nothing and never throws; a thread the
// registry has no room for (more than a few thousand threads at once) is simply not marked.
// Threads: used on one thread; any number of threads mark at the same time.
class QEL_AO_WAITS_EXPORT RunningItem {
 public:
  explicit RunningItem(const IActiveObject* activeObject) noexcept;
  ~RunningItem();
  RunningItem(const RunningItem&) = delete;
  RunningItem& operator=(const RunningItem&) = delete;

 private:
  std::uint64_t binding;  // the entry it made, or 0
};

// Tells the registry that the calling thread runs every item of an active object (an event loop's
// thread) until forget() or destruction, not only while it runs one. An adapter over a loop keeps
// one: several active objects over one loop then count as the one thread they share.
// Threads: attach() once, before the first bind(); bind() on the loop's thread (again whenever the
// loop's thread may have changed); forget() and the destructor on any thread, also while bind()
// runs. After forget() the active object is never bound again.
// A loop handed to another thread while the thread it left lives on stays bound to the thread it
// left until the new one calls bind(): the registry cannot tell such a thread from one between two
// turns of its own loop (a host's run_one() loop), whose waits the loop's items do wait behind, and
// the active object's isCurrentThread() there answers false in both. So until then a chain of waits
// through the thread it left (that thread waits for B, B's item calls the active object) is refused
// as a cycle. A host that hands its loop over binds on the new thread before the loop's first turn
// there (an item bound there by the active object's own bind() does as well).
class QEL_AO_WAITS_EXPORT LoopThread {
 public:
  explicit LoopThread(const IActiveObject* activeObject = nullptr) noexcept : object(activeObject) {}
  ~LoopThread() { forget(); }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  // Names the active object to bind.
  void attach(const IActiveObject* activeObject) noexcept { object = activeObject; }
  // Binds the active object to the calling thread; a no-op when it is bound there already.
  void bind() noexcept;
  // Drops the binding, if any, for good.
  void forget() noexcept;

 private:
  const IActiveObject* object;
  std::atomic<std::uint64_t> binding{0};  // the entry it made, or 0
  std::atomic<bool> forgotten{false};
};

// Tells the registry that the calling thread runs every item of `activeObject` from now on, as a
// LoopThread bound there does, for an active object with a thread of its own (a
// ReferenceActiveObject's thread, from its start): until forgetThread() or the thread's end. Then
// a wait for it knows its thread also while that thread runs a host's own job. Never throws;
// allocates nothing; a binding that finds no room is not made.
QEL_AO_WAITS_EXPORT void bindThread(const IActiveObject* activeObject) noexcept;
// Drops what bindThread() bound for `activeObject`; any thread. The active object calls it before it
// goes, so that one made later at its address is not taken for that thread's.
QEL_AO_WAITS_EXPORT void forgetThread(const IActiveObject* activeObject) noexcept;

// True when the calling thread is an active object's thread as far as the registry knows: it has
// run an active object's item (a RunningItem mark), now or before, or was bound as a loop's
// thread (LoopThread, bindThread()). Another thread may then be waiting for it, also between two of its items.
QEL_AO_WAITS_EXPORT bool runsItemsHere() noexcept;

// Begins a wait of the calling thread for an item it posted (or is about to post) to `target`, in
// the operation named `operation` (a static string: "IFile::checkNumberAndValue", or a function's
// __PRETTY_FUNCTION__ naming the operation as its template argument). Every wait is registered, so
// that waitsInFlight() lists it, and checked for a cycle. A thread that runs no active object's
// items as far as the registry knows counts as `other`'s for the wait when `other` answers
// isCurrentThread() there (asked only then).
// Returns null only for a thread the registry has no room for.
// Throws a copy of cycleRefused() and registers nothing when the wait would close a cycle: when
// `target`'s items run on this thread, or on a thread that waits, directly or through a chain of
// waits, for an active object whose items run on this thread. Who runs an active object's items:
// the thread running one of its items now, or its loop's thread (LoopThread, bindThread); along the
// chain, an active object that no thread is known to run, waited for by a wrapper's call
// (beginHeldWait), is asked whether this thread is its own, and the other waiting threads are asked
// about it as beginHeldWait tells. Of two threads closing a cycle at the same moment, at least one
// sees it; a chain of waits is refused only when it existed whole at one moment, so no acyclic call
// is ever refused. Allocates nothing.
// What it cannot see: an active object that nobody keeps alive for the wait is asked nothing, and
// this kind of wait (a future's get()) does not keep `target` alive. So where no thread is known to
// run `target`'s items (it runs none now and has no LoopThread nor bindThread() binding), a get()
// that closes a cycle through it is not refused and hangs; and a chain of waits passing through
// such a get() ends at its active object when no thread is known to run that one, as when its
// thread runs the host's own item (posted with postFunction, not one of the library's) which calls
// a wrapper none of whose two active objects answers isCurrentThread() there: a cycle closed
// through it hangs. A LoopThread bound on the thread makes both seen.
// Likewise, an active object that the registry saw run its last item on some thread is asked about
// only there: one whose items have since moved to another thread while the first lives on (a host's
// own strand over a pool that does not call forgetTraces(), a host's loop handed to a new thread
// that has run none of its items yet, an active object made at the address of one that did not call
// forgetName()) closes an unseen cycle through the thread it moved to.
QEL_AO_WAITS_EXPORT Slot* beginWait(const IActiveObject* target, const IActiveObject* other, const char* operation);
// As beginWait, for a caller that keeps `target` alive until it has left the wait (a wrapper's
// call). When the registry does not know which thread runs `target`'s items, it may then ask the
// threads that wait, in a chain of waits that leads back here, whether one of them does (see park):
// the thread that ran `target`'s last item, or, for an active object that has run none, each thread
// that waits in such a chain. A thread that answers that it is `target`'s closes a cycle, refused
// as beginWait refuses one. Where a chain from such a thread ends in turn at an active object that
// no thread is known to run, the threads found to lead back here are asked about that one, in
// rounds, so a ring of any length that the registry knows nothing of, each thread in a host's own
// job, is seen too, however many other threads wait meanwhile for active objects nobody is known to
// run. One check keeps at most 256 threads whose chain of waits leads back here (the ring's, and
// every thread that waits, directly or through others, for one of them): where more wait so, such a
// ring may go unseen, and hangs. So a cycle through active objects that share a thread is refused
// also when the registry was never told that thread, nor saw an item of `target` run there, and
// also when the threads of the cycle have run no item of the library's (a host's own jobs on its
// loops): it takes the active objects' own isCurrentThread() on those threads for the answers. Only
// a thread whose chain of waits leads back here is ever asked. Such a question is rare (a thread
// waits for this one, and an active object on the chain runs no item now) and costs the asked
// thread a wake-up; an asked thread that does not answer within two seconds counts as not
// `target`'s.
QEL_AO_WAITS_EXPORT Slot* beginHeldWait(const IActiveObject* target, const IActiveObject* other, const char* operation);
// Ends the wait's edge: the result it waits for is about to be handed over. Called by whoever
// produces that result, before the waiter can see it. A null slot is ignored.
QEL_AO_WAITS_EXPORT void endWait(Slot* slot) noexcept;
// Ends what the wait registered, on the waiting thread, when it leaves: the edge, if still there,
// and what `other` added. A null slot is ignored.
QEL_AO_WAITS_EXPORT void leaveWait(Slot* slot) noexcept;

// How another thread wakes the calling thread's wait while it sleeps, to have a question answered
// (see beginHeldWait): `wake(context)` must make the waiting thread call answerQuestion() soon,
// must not block for longer than a lock held for a few instructions, and must not throw.
using WakeFunction = void (*)(void* context) noexcept;
// Publishes `wake` and `context` for the wait `slot` of the calling thread, about to sleep;
// returns true when a question is open already, which the caller answers (answerQuestion) before it
// sleeps. A null slot is ignored.
QEL_AO_WAITS_EXPORT bool park(Slot* slot, WakeFunction wake, void* context) noexcept;
// Withdraws what park() published: once it returns, no thread calls `wake` any more, so `context`
// may go. Call it without holding anything `wake` takes. A null slot is ignored.
QEL_AO_WAITS_EXPORT void unpark(Slot* slot) noexcept;
// Answers the question put to the calling thread, if one is open: whether it runs the items of the
// active object asked about, by that active object's isCurrentThread(). A null slot is ignored.
QEL_AO_WAITS_EXPORT void answerQuestion(Slot* slot) noexcept;

// The errors the registry and the shared states report, made when the library loads and never
// destroyed, so that reporting them allocates nothing (a thrown copy shares the message) and
// works also while the process exits.
// std::system_error(std::errc::resource_deadlock_would_occur).
QEL_AO_WAITS_EXPORT const std::system_error& cycleRefused() noexcept;
// std::future_error(std::future_errc::broken_promise).
QEL_AO_WAITS_EXPORT const std::future_error& brokenPromise() noexcept;

// Names `activeObject` for waitsInFlight() (its first 47 bytes are kept) until forgetName(); an
// active object without a name is shown by its address. Any thread; allocates nothing. A name
// that finds no room (more than a few thousand named at once) is not kept.
// forgetName() also drops what the registry remembers of the threads that ran the active object's
// items, so that an active object made later at the same address (the registry keys by address)
// starts afresh: an active object calls it when it goes, as ReferenceActiveObject and the adapters
// do. One that does not, and runs its items on a thread that lives on (a host's own kind over a
// shared loop), hands to the next active object at its address the thread that ran its last item:
// a cycle through that next one, closed before it has run an item of the library's, is then looked
// for only on that thread, and hangs. Called while the active object still lives, it only costs
// its next cycle check more questions.
QEL_AO_WAITS_EXPORT void nameActiveObject(const IActiveObject* activeObject, const char* name) noexcept;
QEL_AO_WAITS_EXPORT void forgetName(const IActiveObject* activeObject) noexcept;
// Drops what the registry remembers of the threads that ran `activeObject`'s items, as forgetName()
// does, and keeps its name: its next cycle check then asks every waiting thread whose chain of
// waits leads back to the caller, as for an active object that has run no item. For an active
// object whose items move between threads that all live on (an adapter over a strand on a thread
// pool), which calls it after each run of its items: the thread that ran the last one need not be
// the one its next item waits behind. Any thread; allocates nothing.
QEL_AO_WAITS_EXPORT void forgetTraces(const IActiveObject* activeObject) noexcept;

// One synchronous wait in flight.
struct WaitInFlight {
  std::thread::id thread;                       // the waiting thread
  const IActiveObject* runsItemsOf;             // the active object whose items it runs, or null
  const IActiveObject* waitsFor;                // the active object whose item it waits for
  std::string runsItemsOfName;                  // its name, or its address; empty when null
  std::string waitsForName;                     // its name, or its address
  std::string operation;                        // "IFile::checkNumberAndValue", "callOnActiveObject"
  std::chrono::steady_clock::time_point since;  // when the wait began
};

// Every synchronous wait in flight, made through the broker's wrappers or on a future of
// callOnActiveObject, oldest first. Each listed wait was in flight while the snapshot was taken,
// none is listed twice. Any thread, at any moment; never blocks or delays a call, and allocates
// only for what it returns. The pointers are for comparing: the objects may be gone by the time
// the caller reads them.
QEL_AO_WAITS_EXPORT std::vector<WaitInFlight> waitsInFlight();

// A wait registered for its scope: begun in the constructor (which may throw, see beginHeldWait:
// the caller keeps `target` alive for the scope), left in the destructor.
class Waiting {
 public:
  Waiting(const IActiveObject* target, const IActiveObject* other, const char* operation)
      : entry(beginHeldWait(target, other, operation)) {}
  ~Waiting() { leaveWait(entry); }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

  Slot* slot() const noexcept { return entry; }

 private:
  Slot* entry;
};

}  // namespace qel::iface::ao::waits
