// Counting and failing allocations in a test or benchmark binary.
//
// Linking CountingAllocator.cpp into a binary replaces the global operator new and delete for the
// whole process (the shared libraries included). Every allocation is counted per thread and for
// the process, without a cache line shared between threads; a FailAllocation scope makes a chosen
// allocation of its thread throw std::bad_alloc.
#pragma once

#include <cstddef>

namespace qel::testing {

// Allocations made so far by the calling thread / by the whole process.
std::size_t allocationsOnThisThread();
std::size_t allocationsInProcess();

// Counts the allocations made after its construction.
class AllocationCount {
 public:
  AllocationCount();
  // By the constructing thread (call it on that thread).
  std::size_t onThisThread() const;
  // By every thread of the process; exact once the threads counted have handed their work over
  // to the reading thread.
  std::size_t inProcess() const;

 private:
  std::size_t thread_;
  std::size_t process_;
};

// While alive, the `nth` allocation (1 = the next one) made on the constructing thread throws
// std::bad_alloc; the allocations before and after it succeed. Scopes do not nest.
class FailAllocation {
 public:
  explicit FailAllocation(std::size_t nth);
  ~FailAllocation();
  FailAllocation(const FailAllocation&) = delete;
  FailAllocation& operator=(const FailAllocation&) = delete;
  // True once the chosen allocation has been failed.
  bool triggered() const;
};

}  // namespace qel::testing
