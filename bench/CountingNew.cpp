// A replacement of the global operator new that counts allocations per thread.
#include "bench/CountingNew.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace qel::bench {
namespace {

constexpr std::size_t kSlots = 256;

// The alignment also pads the struct to 64 bytes, so neighbouring array elements never share a
// 64-byte line and threads counting at once do not slow each other down.
struct alignas(64) Slot {
  std::atomic<std::uint64_t> count{0};
};

// Constant-initialised, so allocations made by other static initialisers before main can already
// be counted.
Slot slots[kSlots];
std::atomic<std::size_t> nextSlot{0};

// Only the owning thread writes its slot, so a plain load and store suffice.
void countOne() {
  // Bound on a thread's first allocation; the shared counter is touched once per thread, and later
  // calls go straight to the slot.
  static thread_local Slot& mine = slots[nextSlot.fetch_add(1, std::memory_order_relaxed) % kSlots];
  mine.count.store(mine.count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// Counts a request once, before trying it, so retries add nothing and a request that ends in
// bad_alloc is still counted.
void* allocate(std::size_t size) {
  countOne();
  // malloc(0) may return null, which the loop below would take for exhaustion.
  if (size == 0) size = 1;
  for (;;) {
    if (void* p = std::malloc(size)) return p;
    // Fetched anew each round, because a handler may install another one or remove itself to end
    // the retries.
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
  countOne();
  std::size_t align = static_cast<std::size_t>(alignment);
  // aligned_alloc wants a multiple of the alignment: 100 bytes at 64 become 163 / 64 * 64 = 128.
  // Size 0 stays 0 and is raised to one full unit next.
  std::size_t rounded = (size + align - 1) / align * align;
  if (rounded == 0) rounded = align;
  if (void* p = std::aligned_alloc(align, rounded)) return p;
  throw std::bad_alloc();
}

}  // namespace

std::uint64_t allocationsSoFar() {
  std::uint64_t total = 0;
  for (const Slot& slot : slots) total += slot.count.load(std::memory_order_relaxed);
  return total;
}

}  // namespace qel::bench

void* operator new(std::size_t size) { return qel::bench::allocate(size); }
void* operator new[](std::size_t size) { return qel::bench::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return qel::bench::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void* operator new(std::size_t size, std::align_val_t alignment) { return qel::bench::allocateAligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return qel::bench::allocateAligned(size, alignment);
}

// Memory from malloc and aligned_alloc alike goes back through free, so every delete form can
// ignore its size and alignment arguments.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
