/*
 * Replaces the global operator new and delete with versions built on malloc, posix_memalign and
 * free that count each request and can refuse it. The throwing and the nothrow forms meet in
 * allocate(), which counts first, then asks failThisOne(), and only then takes memory. The failure
 * scopes at the end have no members: they set and clear the thread_local variables that
 * failThisOne() reads, so a scope must end on the thread that opened it.
 */
#include "tests/support/CountingAllocator.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

// The process's count is kept in per-thread slots, each on a cache line of its own, so counting
// makes threads that allocate at the same time share no line (benchmarks link this file too).
// Threads beyond kSlots share slots, which the atomic add keeps exact.
constexpr std::size_t kSlots = 256;

struct alignas(64) Slot {
  std::atomic<std::size_t> count{0};
};

// Constant-initialised, so a static initialiser elsewhere that allocates early can already be
// counted here.
Slot slots[kSlots];
std::atomic<std::size_t> nextSlot{0};

// Assigned at the thread's first allocation and never given back, so the counts of ended threads
// stay in the process total.
thread_local Slot* threadSlot = nullptr;
thread_local std::size_t threadCount = 0;
thread_local std::size_t failCountdown = 0;  // 0: no chosen allocation ahead
thread_local std::size_t failRemaining = 0;  // chosen allocations still to fail from there on
thread_local std::size_t failedCount = 0;    // failed by the open scope
thread_local std::uint32_t randomOneIn = 0;  // 0: no random failures
thread_local std::uint64_t randomState = 0;

// xorshift64*: cheap, allocation-free and good enough to spread failures.
std::uint64_t nextRandom() {
  randomState ^= randomState >> 12;
  randomState ^= randomState << 25;
  randomState ^= randomState >> 27;
  return randomState * 0x2545F4914F6CDD1DULL;
}

// With nth 3 and count 2, the countdown goes 3, 2, 1 while two allocations succeed. It then stays
// at 1: the third and fourth fail as failRemaining drops to 0, and the fifth succeeds again. While
// random failures are on, the countdown is neither read nor changed.
bool failThisOne() {
  if (randomOneIn != 0) return nextRandom() % randomOneIn == 0;
  if (failCountdown == 0) return false;
  if (failCountdown > 1) {
    --failCountdown;
    return false;
  }
  if (failRemaining == 0) return false;
  // kEvery is never counted down, so failures go on until the scope ends.
  if (failRemaining != qel::testing::FailAllocation::kEvery) --failRemaining;
  return true;
}

void countOne() {
  ++threadCount;
  // The 257th thread gets index 256 % 256 = 0 and shares the first thread's slot.
  if (threadSlot == nullptr) threadSlot = &slots[nextSlot.fetch_add(1, std::memory_order_relaxed) % kSlots];
  threadSlot->count.fetch_add(1, std::memory_order_relaxed);
}

void* allocate(std::size_t size, std::size_t alignment) {
  // Counted before the failure check, so a refused allocation counts too. Nothing on this path may
  // use operator new, or it would call itself again.
  countOne();
  if (failThisOne()) {
    ++failedCount;
    return nullptr;
  }
  // malloc(0) may return null, which the callers would take for a failure.
  if (size == 0) size = 1;
  // The forms without an alignment pass 0 and so take this branch.
  if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
  void* memory = nullptr;
  return posix_memalign(&memory, alignment, size) == 0 ? memory : nullptr;
}

void* allocateOrThrow(std::size_t size, std::size_t alignment) {
  void* memory = allocate(size, alignment);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

}  // namespace

void* operator new(std::size_t size) { return allocateOrThrow(size, 0); }
void* operator new[](std::size_t size) { return allocateOrThrow(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocateOrThrow(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocateOrThrow(size, static_cast<std::size_t>(alignment));
}
// The nothrow forms hand the null from allocate() straight back, so a chosen failure shows as
// nullptr here and not as an exception.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<std::size_t>(alignment));
}

// Every form can use free(), because it releases memory from both malloc and posix_memalign; size
// and alignment are not needed.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept { std::free(memory); }

namespace qel::testing {

std::size_t allocationsOnThisThread() { return threadCount; }
std::size_t allocationsInProcess() {
  std::size_t total = 0;
  // The slots are read one after another, so allocations made meanwhile by other threads may or
  // may not be included.
  for (const Slot& slot : slots) total += slot.count.load(std::memory_order_relaxed);
  return total;
}

AllocationCount::AllocationCount() : thread_(threadCount), process_(allocationsInProcess()) {}
std::size_t AllocationCount::onThisThread() const { return threadCount - thread_; }
std::size_t AllocationCount::inProcess() const { return allocationsInProcess() - process_; }

// An nth of 0 leaves the countdown off, so nothing fails.
FailAllocation::FailAllocation(std::size_t nth, std::size_t count) {
  failedCount = 0;
  failRemaining = count;
  failCountdown = nth;
}
FailAllocation::~FailAllocation() {
  failCountdown = 0;
  failRemaining = 0;
}
bool FailAllocation::triggered() const { return failedCount != 0; }
std::size_t FailAllocation::failed() const { return failedCount; }

FailAllocationsAtRandom::FailAllocationsAtRandom(std::uint32_t oneIn, std::uint64_t seed) {
  failedCount = 0;
  // A zero state would stay zero through the shifts and xors; nextRandom() would then return 0
  // each time, and every allocation would fail.
  randomState = seed == 0 ? 0x9E3779B97F4A7C15ULL : seed;
  randomOneIn = oneIn;
}
FailAllocationsAtRandom::~FailAllocationsAtRandom() { randomOneIn = 0; }
std::size_t FailAllocationsAtRandom::failed() const { return failedCount; }

}  // namespace qel::testing
