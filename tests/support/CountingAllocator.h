// Counting and failing allocations in a test or benchmark binary.
//
// Linking CountingAllocator.cpp into a binary replaces the global operator new and delete for the
// whole process (the shared libraries included). Every allocation is counted per thread and for
// the process, without a cache line shared between threads; a FailAllocation scope makes chosen
// allocations of its thread throw std::bad_alloc, a FailAllocationsAtRandom scope random ones.
// Both are per thread: code that runs on another thread (an active object's) opens its own scope.
#pragma once

#include <cstddef>
#include <cstdint>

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
// std::bad_alloc, and so do the `count - 1` after it (kEvery: all from the nth on); the
// allocations before and after them succeed. Scopes (of either kind) do not nest on one thread.
class FailAllocation {
 public:
  static constexpr std::size_t kEvery = SIZE_MAX;

  explicit FailAllocation(std::size_t nth, std::size_t count = 1);
  ~FailAllocation();
  FailAllocation(const FailAllocation&) = delete;
  FailAllocation& operator=(const FailAllocation&) = delete;
  // True once a chosen allocation has been failed.
  bool triggered() const;
  // How many allocations this scope has failed so far.
  std::size_t failed() const;
};

// While alive, each allocation made on the constructing thread fails with a chance of one in
// `oneIn`, drawn from a generator seeded with `seed`, so that a failing run can be repeated.
class FailAllocationsAtRandom {
 public:
  FailAllocationsAtRandom(std::uint32_t oneIn, std::uint64_t seed);
  ~FailAllocationsAtRandom();
  FailAllocationsAtRandom(const FailAllocationsAtRandom&) = delete;
  FailAllocationsAtRandom& operator=(const FailAllocationsAtRandom&) = delete;
  // How many allocations this scope has failed so far.
  std::size_t failed() const;
};

}  // namespace qel::testing
