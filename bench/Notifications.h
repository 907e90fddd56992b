// The timed loop the notification benchmarks share.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench/Implementations.h"

namespace qel::bench {

// What a posted notification costs its caller: `post()` once an iteration. Every `kDrainEvery`
// posts the clock stops while the receiver catches up, so the queue stays short and the figure is
// the caller's alone. `Counters`, built from `state`, brackets the loop and the last catch-up.
// Runs on the benchmark's thread; blocks until everything it posted was delivered.
constexpr std::uint64_t kDrainEvery = 1024;

template <class Counters, class Post>
void postWithDrains(benchmark::State& state, Deliveries& deliveries, Post post) {
  std::uint64_t posted = deliveries.count.load();
  Counters counters(state);
  for (auto _ : state) {
    post();
    if (++posted % kDrainEvery == 0) {
      state.PauseTiming();
      deliveries.waitFor(posted);
      state.ResumeTiming();
    }
  }
  deliveries.waitFor(posted);
}

}  // namespace qel::bench
