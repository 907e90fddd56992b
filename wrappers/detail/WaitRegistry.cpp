#include "wrappers/detail/WaitRegistry.h"

#include <cstddef>
#include <mutex>
#include <system_error>

namespace qel::iface::filemanageri::detail {
namespace {

using ao::IActiveObject;

thread_local const IActiveObject* runningHere = nullptr;

// Every wait of an active object's thread in the process, as an intrusive list.
struct Registry {
  std::mutex mutex;
  RegisteredWait::Entry* head = nullptr;  // guarded by mutex
  std::size_t size = 0;                   // guarded by mutex

  // True when following the waits from `from` leads to `to` (or `from` is `to`). Requires mutex.
  // Bounded by the number of waits, so a chain that loops without reaching `to` ends too.
  bool leadsTo(const IActiveObject* from, const IActiveObject* to) const {
    const IActiveObject* cursor = from;
    for (std::size_t hops = 0; hops <= size; ++hops) {
      if (cursor == to) return true;
      const RegisteredWait::Entry* wait = head;
      while (wait != nullptr && wait->waiter != cursor) wait = wait->next;
      if (wait == nullptr) return false;
      cursor = wait->target;
    }
    return false;
  }
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

const IActiveObject* activeObjectRunningHere() noexcept { return runningHere; }

RunningOn::RunningOn(const IActiveObject* activeObject) noexcept : previous(runningHere) { runningHere = activeObject; }

RunningOn::~RunningOn() { runningHere = previous; }

RegisteredWait::RegisteredWait(const IActiveObject* waiter, const IActiveObject& target) {
  if (waiter == nullptr) return;
  entry.waiter = waiter;
  entry.target = &target;
  Registry& waits = registry();
  {
    std::lock_guard<std::mutex> lock(waits.mutex);
    if (!waits.leadsTo(&target, waiter)) {
      entry.next = waits.head;
      if (waits.head != nullptr) waits.head->previous = &entry;
      waits.head = &entry;
      ++waits.size;
      registered = true;
      return;
    }
  }
  throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                          "a cycle of synchronous calls between active objects was refused: the calling active "
                          "object would wait for one that is waiting for it");
}

RegisteredWait::~RegisteredWait() {
  if (!registered) return;
  Registry& waits = registry();
  std::lock_guard<std::mutex> lock(waits.mutex);
  if (entry.previous != nullptr) {
    entry.previous->next = entry.next;
  } else {
    waits.head = entry.next;
  }
  if (entry.next != nullptr) entry.next->previous = entry.previous;
  --waits.size;
}

}  // namespace qel::iface::filemanageri::detail
