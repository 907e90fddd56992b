// What the wait registry's functions cost where they are called, in time: a benchmark-only
// library (libqel_ao_waits_timed) defines the registry's symbols under the same version, times each
// call with the processor's time-stamp counter and hands it on to the registry loaded after it.
// Linked ahead of the product, it sees every call of the product and of the binary. Reading the
// totals is the only API of its own.
#pragma once

#include <cstdint>

#include "dispatch/WaitRegistry.h"

namespace qel::iface::ao::waits::timing {

// The functions timed.
enum Function : unsigned {
  kMark,       // RunningItem's constructor
  kUnmark,     // RunningItem's destructor
  kBeginWait,  // beginWait
  kEndWait,    // endWait
  kLeaveWait,  // leaveWait
  kFunctions
};

// Calls made and time-stamp ticks spent in each function, summed over every thread so far. A call
// that took over 20 µs was held up (its thread descheduled or interrupted): it is counted in `held`
// and its ticks are not in `ticks`.
struct Totals {
  std::uint64_t calls[kFunctions];
  std::uint64_t ticks[kFunctions];
  std::uint64_t held[kFunctions];
};

// Any thread, at any time: what the threads have published so far (each publishes every call).
QEL_AO_WAITS_EXPORT Totals totals() noexcept;
// The calling thread's own sums (since it first called into the registry).
QEL_AO_WAITS_EXPORT Totals threadTotals() noexcept;
// Time-stamp ticks per nanosecond, measured when the library loads.
QEL_AO_WAITS_EXPORT double ticksPerNs() noexcept;
// The ticks that timing one call adds by itself (two reads of the counter and the bookkeeping),
// measured when the library loads; subtract it once per call.
QEL_AO_WAITS_EXPORT double overheadTicks() noexcept;

}  // namespace qel::iface::ao::waits::timing
