// Which active object's thread waits for which: lets a synchronous call refuse to close a cycle
// of waits between active objects instead of hanging.
#pragma once

#include "external/IActiveObject.h"

namespace qel::iface::filemanageri::detail {

// The active object whose posted call the calling thread is running right now (the innermost
// one), or null when it runs none. A thread-local read; any thread.
const ao::IActiveObject* activeObjectRunningHere() noexcept;

// Marks the calling thread as `activeObject`'s for its lifetime: a posted call runs inside one.
// Scopes nest; the destructor restores the mark that was there before. Used on one thread only.
class RunningOn {
 public:
  explicit RunningOn(const ao::IActiveObject* activeObject) noexcept;
  ~RunningOn();
  RunningOn(const RunningOn&) = delete;
  RunningOn& operator=(const RunningOn&) = delete;

 private:
  const ao::IActiveObject* previous;
};

// One wait of the thread of active object `waiter` for a call it is about to post to `target`,
// registered for the lifetime of this object (a local of the waiting call: it allocates nothing).
//
// Threads: any thread; the registry of all waits is guarded by one mutex, held only while a wait
// is checked and added, or removed, never while anybody waits. Checking and adding under the same
// lock means that of two threads closing a cycle at the same moment, the second always sees it.
// Destruction: removes the wait, on every way out of the call (value, exception, broken promise).
// Assumes what IActiveObject promises: one thread per active object, so one wait at a time each.
class RegisteredWait {
 public:
  // Registers the wait. Throws std::system_error(std::errc::resource_deadlock_would_occur) and
  // registers nothing when `target` is `waiter` or waits, directly or through a chain of
  // registered waits, for `waiter`. A null `waiter` (a thread no active object owns, which
  // nobody can be waiting for) registers nothing and never throws.
  RegisteredWait(const ao::IActiveObject* waiter, const ao::IActiveObject& target);
  ~RegisteredWait();
  RegisteredWait(const RegisteredWait&) = delete;
  RegisteredWait& operator=(const RegisteredWait&) = delete;

  // Intrusive links of the registry's list; guarded by the registry's mutex.
  struct Entry {
    const ao::IActiveObject* waiter = nullptr;
    const ao::IActiveObject* target = nullptr;
    Entry* previous = nullptr;
    Entry* next = nullptr;
  };

 private:
  Entry entry;
  bool registered = false;
};

}  // namespace qel::iface::filemanageri::detail
