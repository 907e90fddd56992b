// The wait registry at scale. Two binaries are built from this source: qel_bench_waits with the
// registry as it ships, and qel_bench_waits_off with a build of the registry that marks and
// registers nothing (QEL_AO_WAITS_CHECK_OFF), loaded ahead of the product so that its definitions
// are the ones every library binds to. bench/waits.sh runs both in turns and prints the ratios.
// A third, qel_bench_waits_timed, runs on the registry as it ships with every call into it timed
// (bench/WaitRegistryTimer.h) and reports the time spent in each of its functions per call.
//
// - Scale/active_objects:N: 64 client threads call through stub-side wrappers into N active
//   objects X (client thread t into X[t % N]); X's implementation calls synchronously through a
//   wrapper into its partner Y, an active object of its own, so every call is two posted hops and
//   the second one, made on X's thread, registers its wait. Calls per second of the clients.
// - RegisterAndRemove/threads:T: each of T threads holds a RunningItem mark of an active object of
//   its own and constructs and destroys a Waiting for its own target, an active object whose
//   thread runs an item of it all along (so the walk reaches that thread and stops there).
//   Registrations per second, all threads together.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <time.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "activeobjects/ReferenceActiveObject.h"
#include "bench/Implementations.h"
#include "broker/ActiveObjectInterfaceBroker.h"
#include "dispatch/WaitRegistry.h"
#include "tests/support/CountingAllocator.h"

#if !defined(QEL_BENCH_WAITS_OFF)
#define QEL_BENCH_WAITS_OFF 0
#endif
#if !defined(QEL_BENCH_WAITS_TIMED)
#define QEL_BENCH_WAITS_TIMED 0
#endif
#if QEL_BENCH_WAITS_TIMED
#include "bench/WaitRegistryTimer.h"
#endif

namespace qel::bench {
namespace {

using iface::ao::IActiveObject;
using iface::ao::ReferenceActiveObject;
using iface::filemanageri::InterfaceBroker;
using iface::filemanageri::InterfaceBrokers;
namespace waits = iface::ao::waits;
#if QEL_BENCH_WAITS_TIMED
namespace timing = iface::ao::waits::timing;
#endif

constexpr int kClients = 64;
constexpr int kMaxRegistrars = 32;

std::uint64_t processCpuNs() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

// Per call, over thread 0's loop: allocations and processor time of the whole process. Google
// Benchmark starts and ends every thread's loop at one barrier, so thread 0's loop spans every
// call of every thread. Constructed and destroyed by each thread around its loop; only thread 0
// reports.
class ProcessCounters {
 public:
  explicit ProcessCounters(benchmark::State& state) : state(state), cpu(processCpuNs()) {}
  ~ProcessCounters() {
    if (state.iterations() == 0 || state.thread_index() != 0) return;
    const double calls = static_cast<double>(state.iterations()) * state.threads();
    state.counters["allocs_per_call"] = static_cast<double>(allocations.inProcess()) / calls;
    state.counters["process_cpu_ns_per_call"] = static_cast<double>(processCpuNs() - cpu) / calls;
#if QEL_BENCH_WAITS_TIMED
    // Time inside each of the registry's functions per call, less what timing it costs, without the
    // calls that were held up; and how many were.
    const timing::Totals after = timing::totals();
    const char* const names[timing::kFunctions] = {"mark", "unmark", "beginWait", "endWait", "leaveWait"};
    double registryNs = 0;
    for (unsigned f = 0; f < timing::kFunctions; ++f) {
      const auto made = static_cast<double>(after.calls[f] - registry.calls[f]);
      const auto held = static_cast<double>(after.held[f] - registry.held[f]);
      const double ns =
          (static_cast<double>(after.ticks[f] - registry.ticks[f]) - (made - held) * timing::overheadTicks()) /
          timing::ticksPerNs();
      state.counters[std::string(names[f]) + "_held_per_call"] = held / calls;
      state.counters[std::string(names[f]) + "_per_call"] = made / calls;
      state.counters[std::string(names[f]) + "_ns_per_call"] = ns / calls;
      registryNs += ns;
    }
    state.counters["registry_ns_per_call"] = registryNs / calls;
#endif
  }
  ProcessCounters(const ProcessCounters&) = delete;
  ProcessCounters& operator=(const ProcessCounters&) = delete;

 private:
  benchmark::State& state;
  qel::testing::AllocationCount allocations;
  std::uint64_t cpu;
#if QEL_BENCH_WAITS_TIMED
  timing::Totals registry = timing::totals();
#endif
};

// A stub-side wrapper of `implementation` made as a host makes it: a broker on `activeObject`
// (both sides), make-stub, then the base broker's get-instance. Keeps what it made until drop().
struct Served {
  Served(const std::shared_ptr<ReferenceActiveObject>& activeObject, std::shared_ptr<IFile> implementation)
      : brokers(iface::filemanageri::MakeActiveObjectInterfaceBrokers(activeObject, activeObject)),
        stub(brokers->broker->makeFileStub(nullptr, 1, nullptr, brokers, std::move(implementation))),
        wrapper(brokers->broker->InterfaceBroker::getFileInstance(stub)) {
    if (!wrapper) throw std::runtime_error("the broker did not hand out a wrapper");
  }

  // Drops the wrapper, the stub and the brokers: the wrapped object's release is posted.
  void drop() {
    wrapper.reset();
    stub.reset();
    brokers.reset();
  }

  std::shared_ptr<InterfaceBrokers> brokers;
  std::shared_ptr<proglibs::ipc2::IStub> stub;
  std::shared_ptr<IFile> wrapper;
};

// One pair X -> Y: the wrapper the clients call runs a forwarding file on X, which calls the
// wrapper that runs a plain file on Y. Made and destroyed on the benchmark's main thread. The
// destructor drops the wrappers first (their releases are posted to X and Y), then shuts X down
// before Y, since X's release drops the last reference to the wrapper bound for Y, whose release
// Y must still take.
struct Pair {
  Pair()
      : second(ReferenceActiveObject::create("Y")),
        first(ReferenceActiveObject::create("X")),
        onSecond(second, makeFile()),
        onFirst(first, makeForwardingFile(onSecond.wrapper)) {}
  ~Pair() {
    onFirst.drop();
    onSecond.drop();
    first->shutdown();
    second->shutdown();
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;

  std::shared_ptr<ReferenceActiveObject> second;
  std::shared_ptr<ReferenceActiveObject> first;
  Served onSecond;
  Served onFirst;
};

// The pairs of the Scale case that runs now; made by its setup, destroyed by its teardown.
std::vector<std::unique_ptr<Pair>>* pairs = nullptr;

void setUpPairs(const benchmark::State& state) {
  pairs = new std::vector<std::unique_ptr<Pair>>();
  for (std::int64_t i = 0; i < state.range(0); ++i) pairs->push_back(std::make_unique<Pair>());
}

void tearDownPairs(const benchmark::State&) {
  delete pairs;
  pairs = nullptr;
}

#if QEL_BENCH_WAITS_TIMED
// Runs `body` as one item on `activeObject` and blocks until it returned.
template <class Body>
void runOn(ReferenceActiveObject& activeObject, Body&& body) {
  std::mutex mutex;
  std::condition_variable done;
  bool ran = false;
  activeObject.postFunction([&] {
    body();
    std::lock_guard<std::mutex> lock(mutex);
    ran = true;
    done.notify_one();
  });
  std::unique_lock<std::mutex> lock(mutex);
  done.wait(lock, [&] { return ran; });
}

void add(timing::Totals& sum, const timing::Totals& more) {
  for (unsigned f = 0; f < timing::kFunctions; ++f) {
    sum.calls[f] += more.calls[f];
    sum.ticks[f] += more.ticks[f];
    sum.held[f] += more.held[f];
  }
}

// Where the registry's time goes, by thread: X's threads, Y's threads and the clients, in ns per
// call of each function (held-up calls left out). Each active object's thread reads its own sums,
// which cover the case's run (its threads are made by the case's setup); the clients' are the
// process's over the loop less those. On thread 0, after the loop.
void reportByThread(benchmark::State& state, const timing::Totals& before) {
  timing::Totals onFirst{};
  timing::Totals onSecond{};
  for (auto& pair : *pairs) {
    runOn(*pair->first, [&] { add(onFirst, timing::threadTotals()); });
    runOn(*pair->second, [&] { add(onSecond, timing::threadTotals()); });
  }
  const timing::Totals after = timing::totals();
  timing::Totals onClients{};
  for (unsigned f = 0; f < timing::kFunctions; ++f) {
    onClients.calls[f] = after.calls[f] - before.calls[f] - onFirst.calls[f] - onSecond.calls[f];
    onClients.ticks[f] = after.ticks[f] - before.ticks[f] - onFirst.ticks[f] - onSecond.ticks[f];
    onClients.held[f] = after.held[f] - before.held[f] - onFirst.held[f] - onSecond.held[f];
  }
  const char* const names[timing::kFunctions] = {"mark", "unmark", "beginWait", "endWait", "leaveWait"};
  const std::pair<const char*, const timing::Totals*> roles[] = {
      {"X", &onFirst}, {"Y", &onSecond}, {"clients", &onClients}};
  for (const auto& [role, sums] : roles) {
    for (unsigned f = 0; f < timing::kFunctions; ++f) {
      const auto timed = static_cast<double>(sums->calls[f] - sums->held[f]);
      if (timed <= 0) continue;
      state.counters[std::string(role) + "_" + names[f] + "_ns"] =
          (static_cast<double>(sums->ticks[f]) / timed - timing::overheadTicks()) / timing::ticksPerNs();
    }
  }
}
#endif

// One client thread: a call through X's wrapper per iteration, X being the pair of its index.
void scale(benchmark::State& state) {
  IFile& entry = *(*pairs)[static_cast<std::size_t>(state.thread_index()) % pairs->size()]->onFirst.wrapper;
#if QEL_BENCH_WAITS_TIMED
  const timing::Totals before = timing::totals();
#endif
  ProcessCounters counters(state);
  // Nothing here is a cycle: a refusal would be a fault of the registry, counted (summed over the
  // threads) rather than left to end the run.
  double refused = 0;
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(entry.checkNumberAndValue(kNumber, kValue));
    } catch (const std::system_error&) {
      ++refused;
    }
  }
  state.counters["refused"] = refused;
  state.SetItemsProcessed(state.iterations());
#if QEL_BENCH_WAITS_TIMED
  if (state.thread_index() == 0) reportByThread(state, before);
#endif
}

// The active objects of the RegisterAndRemove case: a target per thread, whose own thread runs a
// host item holding a RunningItem mark of it until teardown, and for each thread an active
// object it marks itself as running (never started: only its address counts). Made by the
// case's setup and destroyed by its teardown, on the benchmark's main thread.
class Targets {
 public:
  explicit Targets(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      own.push_back(std::make_unique<ReferenceActiveObject>("registrar"));
      target.push_back(ReferenceActiveObject::create("target"));
      const IActiveObject* marked = target.back().get();
      if (!target.back()->postFunction([this, marked] { holdMark(marked); })) {
        throw std::runtime_error("a target refused its item");
      }
    }
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return holding == target.size(); });
  }
  ~Targets() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    changed.notify_all();
    for (auto& activeObject : target) activeObject->shutdown();
  }
  Targets(const Targets&) = delete;
  Targets& operator=(const Targets&) = delete;

  std::vector<std::unique_ptr<ReferenceActiveObject>> own;
  std::vector<std::shared_ptr<ReferenceActiveObject>> target;

 private:
  // On the target's thread: marks it as running the target's item until the destructor.
  void holdMark(const IActiveObject* marked) {
    waits::RunningItem mark(marked);
    std::unique_lock<std::mutex> lock(mutex);
    ++holding;
    changed.notify_all();
    changed.wait(lock, [&] { return stopping; });
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::size_t holding = 0;  // guarded by mutex
  bool stopping = false;    // guarded by mutex
};

Targets* targets = nullptr;

void setUpTargets(const benchmark::State& state) { targets = new Targets(static_cast<std::size_t>(state.threads())); }

void tearDownTargets(const benchmark::State&) {
  delete targets;
  targets = nullptr;
}

// One registering thread: marks its own active object as running here, then registers and
// removes a wait for its target once per iteration.
void registerAndRemove(benchmark::State& state) {
  const auto index = static_cast<std::size_t>(state.thread_index());
  waits::RunningItem mark(targets->own[index].get());
  const IActiveObject* target = targets->target[index].get();
  ProcessCounters counters(state);
  for (auto _ : state) {
    waits::Waiting wait(target, nullptr, "RegisterAndRemove");
    benchmark::DoNotOptimize(wait.slot());
  }
  state.SetItemsProcessed(state.iterations());
}

// True when the registry in use refuses what it must: a wait for an active object whose items
// run on the waiting thread. The build with the check compiled out refuses nothing.
bool checkCompiledIn() {
  const ReferenceActiveObject probe("probe");
  waits::RunningItem mark(&probe);
  try {
    waits::Waiting wait(&probe, nullptr, "probe");
  } catch (const std::system_error&) {
    return true;
  }
  return false;
}

// The file that defines the registry's beginWait as this process binds it.
std::string registryFile() {
  Dl_info info{};
  void* address = reinterpret_cast<void*>(&waits::beginWait);
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return "(unknown)";
  return info.dli_fname;
}

void registerAll() {
  benchmark::RegisterBenchmark("Scale", scale)
      ->ArgName("active_objects")
      ->Arg(1)
      ->Arg(8)
      ->Arg(32)
      ->Arg(64)
      ->Threads(kClients)
      ->Setup(setUpPairs)
      ->Teardown(tearDownPairs)
      ->UseRealTime();
  benchmark::RegisterBenchmark("RegisterAndRemove", registerAndRemove)
      ->Threads(1)
      ->Threads(2)
      ->Threads(8)
      ->Threads(kMaxRegistrars)
      ->Setup(setUpTargets)
      ->Teardown(tearDownTargets)
      ->UseRealTime();
}

}  // namespace
}  // namespace qel::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const bool compiledIn = qel::bench::checkCompiledIn();
  const char* wanted = QEL_BENCH_WAITS_OFF ? "out" : "in";
  std::cerr << "wait registry: the check is compiled " << (compiledIn ? "in" : "out") << " ("
            << qel::bench::registryFile() << ")\n";
  if (compiledIn == static_cast<bool>(QEL_BENCH_WAITS_OFF)) {
    std::cerr << "this binary is meant to run with the check compiled " << wanted << "; stopping\n";
    return 1;
  }
  benchmark::AddCustomContext("wait_registry_check", wanted);
#if QEL_BENCH_WAITS_TIMED
  namespace timing = qel::bench::timing;
  benchmark::AddCustomContext("wait_registry_timer_ticks_per_ns", std::to_string(timing::ticksPerNs()));
  benchmark::AddCustomContext("wait_registry_timer_overhead_ns",
                              std::to_string(timing::overheadTicks() / timing::ticksPerNs()));
#endif
  qel::bench::registerAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
