// Counts every allocation the benchmark process makes, on any thread.
#pragma once

#include <cstdint>

namespace qel::bench {

// The number of calls to operator new (all forms) made so far by all threads of the process.
// Each thread counts into a cache line of its own without a locked instruction; this sum reads
// them all, so it is exact once the threads being measured have handed their work over.
std::uint64_t allocationsSoFar();

}  // namespace qel::bench
