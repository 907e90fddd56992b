// The library's posted and direct calls, side by side with the floor and the alternatives a host
// would pick, all in one run. See docs/performance.md for how to read the figures.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "bench/Implementations.h"
#include "bench/Notifications.h"
#include "bench/Peers.h"
#include "broker/ActiveObjectInterfaceBroker.h"
#include "external/ConnectionHandler.h"
#include "tests/support/CountingAllocator.h"

#if QEL_BENCH_HAVE_QT
#include <QCoreApplication>
#endif

namespace qel::bench {
namespace {

using iface::ao::ReferenceActiveObject;
using iface::filemanageri::InterfaceBroker;
using iface::filemanageri::InterfaceBrokers;
using proglibs::ipc2::ConnectionHandler;

std::uint64_t clockNs(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

// The processor-time clock of the calling thread, readable from any thread while it lives.
clockid_t currentThreadClock() {
  clockid_t clock{};
  pthread_getcpuclockid(pthread_self(), &clock);
  return clock;
}

// Records, per call, when the loop is over: allocations, context switches and processor time of
// the whole process (all threads: the caller's, the active object's, a peer's), so a design
// that sleeps and wakes more, or spins, shows it here whatever the wall clock says; and, for the
// calling thread, how often it slept (its voluntary context switches: a wait that found the
// result there already does not sleep) and its own processor time; and, when told which thread
// executes the calls (watchExecutor), that thread's processor time.
// With several calling threads the figures cover all of them over thread 0's loop; only thread 0
// reports them (counters are summed over threads).
class CallCounters {
 public:
  // `callsPerIteration`: how many calls one iteration of the loop makes.
  explicit CallCounters(benchmark::State& state, std::int64_t callsPerIteration = 1)
      : state(state),
        callsPerIteration(callsPerIteration),
        switches(contextSwitches(RUSAGE_SELF)),
        callerSleeps(voluntarySwitches()),
        cpu(clockNs(CLOCK_PROCESS_CPUTIME_ID)),
        callerCpu(clockNs(CLOCK_THREAD_CPUTIME_ID)) {}
  ~CallCounters() {
    if (state.iterations() == 0 || state.thread_index() != 0) return;
    const double calls = static_cast<double>(state.iterations()) * state.threads() * callsPerIteration;
    const double ownCalls = static_cast<double>(state.iterations()) * callsPerIteration;
    state.counters["allocs_per_call"] = static_cast<double>(allocations.inProcess()) / calls;
    state.counters["switches_per_call"] = static_cast<double>(contextSwitches(RUSAGE_SELF) - switches) / calls;
    state.counters["process_cpu_ns_per_call"] = static_cast<double>(clockNs(CLOCK_PROCESS_CPUTIME_ID) - cpu) / calls;
    state.counters["caller_slept"] = static_cast<double>(voluntarySwitches() - callerSleeps) / ownCalls;
    state.counters["caller_cpu_ns_per_call"] =
        static_cast<double>(clockNs(CLOCK_THREAD_CPUTIME_ID) - callerCpu) / ownCalls;
    if (executor) {
      state.counters["executor_cpu_ns_per_call"] = static_cast<double>(clockNs(*executor) - executorCpu) / calls;
    }
  }
  CallCounters(const CallCounters&) = delete;
  CallCounters& operator=(const CallCounters&) = delete;

  // Counts the processor time of the thread whose clock this is, from now on.
  void watchExecutor(clockid_t clock) {
    executor = clock;
    executorCpu = clockNs(clock);
  }

 private:
  static std::uint64_t contextSwitches(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return static_cast<std::uint64_t>(usage.ru_nvcsw) + static_cast<std::uint64_t>(usage.ru_nivcsw);
  }
  static std::uint64_t voluntarySwitches() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<std::uint64_t>(usage.ru_nvcsw);
  }

  benchmark::State& state;
  std::int64_t callsPerIteration;
  qel::testing::AllocationCount allocations;
  std::uint64_t switches;
  std::uint64_t callerSleeps;
  std::uint64_t cpu;
  std::uint64_t callerCpu;
  std::optional<clockid_t> executor;
  std::uint64_t executorCpu = 0;
};

// Runs `body` as one item on `activeObject` and blocks until it returned.
template <class Body>
void runOn(ReferenceActiveObject& activeObject, Body&& body) {
  std::mutex mutex;
  std::condition_variable cond;
  bool done = false;
  activeObject.postFunction([&] {
    body();
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    cond.notify_one();
  });
  std::unique_lock<std::mutex> lock(mutex);
  cond.wait(lock, [&] { return done; });
}

// Everything the benchmarks share: two reference active objects, the broker set made from them
// and stubs and proxies made through it as a host would make them, and the peers' executors.
struct Environment {
  std::shared_ptr<ReferenceActiveObject> stubActiveObject = ReferenceActiveObject::create("stub");
  std::shared_ptr<ReferenceActiveObject> proxyActiveObject = ReferenceActiveObject::create("proxy");
  std::shared_ptr<InterfaceBrokers> brokers =
      iface::filemanageri::MakeActiveObjectInterfaceBrokers(stubActiveObject, proxyActiveObject);
  std::shared_ptr<ConnectionHandler> connection = std::make_shared<ConnectionHandler>();
  // The same stub-side setting on an active object that sleeps as soon as its queue is empty, to
  // show what the bounded spin of the reference active object contributes.
  std::shared_ptr<ReferenceActiveObject> sleepyActiveObject = makeSleepy();
  std::shared_ptr<InterfaceBrokers> sleepyBrokers =
      iface::filemanageri::MakeActiveObjectInterfaceBrokers(sleepyActiveObject, sleepyActiveObject);
  // And on one that always spins the full 50 µs (the adaptive policy switched off).
  std::shared_ptr<ReferenceActiveObject> fixedActiveObject = makeFixed();
  std::shared_ptr<InterfaceBrokers> fixedBrokers =
      iface::filemanageri::MakeActiveObjectInterfaceBrokers(fixedActiveObject, fixedActiveObject);
  // And on one that spins adaptively, up to 50 µs, whatever the default policy is.
  std::shared_ptr<ReferenceActiveObject> adaptiveActiveObject = makeAdaptive();
  std::shared_ptr<InterfaceBrokers> adaptiveBrokers =
      iface::filemanageri::MakeActiveObjectInterfaceBrokers(adaptiveActiveObject, adaptiveActiveObject);

  std::shared_ptr<IFile> file = makeFile();
  std::shared_ptr<IFilemanager> text1KiB = makeFilemanager(1024);
  std::shared_ptr<IFilemanager> text1MiB = makeFilemanager(1024 * 1024);
  Deliveries objectDeliveries;
  Deliveries listDeliveries;
  std::shared_ptr<IFileRecoveryListener> recoveryListener = makeRecoveryListener(objectDeliveries);
  std::shared_ptr<IFilesRecoveredListener> filesListener = makeFilesRecoveredListener(listDeliveries);
  std::vector<RecoveredFile> files = makeRecoveredFiles(1000);

  // The stub-side wrappers, reached as the IPC layer reaches them: through the stubs.
  std::shared_ptr<IFile> fileWrapper;
  std::shared_ptr<IFile> sleepyFileWrapper;
  std::shared_ptr<IFile> fixedFileWrapper;
  std::shared_ptr<IFile> adaptiveFileWrapper;
  std::shared_ptr<IFilemanager> text1KiBWrapper;
  std::shared_ptr<IFilemanager> text1MiBWrapper;
  std::shared_ptr<IFileRecoveryListener> recoveryListenerWrapper;
  std::shared_ptr<IFilesRecoveredListener> filesListenerWrapper;
  // The proxy-side wrapper of a proxy to the file stub over the loopback connection.
  std::shared_ptr<IFile> fileProxy;
  std::vector<std::shared_ptr<proglibs::ipc2::IStub>> stubs;

  Handoff floor;
  Handoff secondFloor;
  SpinningHandoff spinFloor{std::chrono::microseconds(50)};
  SpinningHandoff secondSpinFloor{std::chrono::microseconds(50)};
  PromiseRunner promise{*stubActiveObject};
  PromiseRunner sleepyPromise{*sleepyActiveObject};
  PromiseRunner fixedPromise{*fixedActiveObject};
  PromiseRunner proxyPromise{*proxyActiveObject};
  PackagedTaskRunner packagedTask{*stubActiveObject};
  PackagedTaskRunner proxyPackagedTask{*proxyActiveObject};
#if QEL_BENCH_HAVE_ASIO
  AsioRunner asio;
  AsioRunner secondAsio;
  SpinningAsioRunner spinningAsio{std::chrono::microseconds(50)};
#endif
#if QEL_BENCH_HAVE_QT
  QtRunner qt;
  QtRunner secondQt;
#endif

  // The processor-time clocks of the executing threads.
  clockid_t stubClock{};
  clockid_t sleepyClock{};
  clockid_t fixedClock{};
  clockid_t adaptiveClock{};
  clockid_t floorClock{};
  clockid_t spinFloorClock{};
  clockid_t asioClock{};
  clockid_t spinningAsioClock{};
  clockid_t qtClock{};

  static clockid_t clockOf(ReferenceActiveObject& activeObject) {
    clockid_t clock{};
    runOn(activeObject, [&] { clock = currentThreadClock(); });
    return clock;
  }

  static std::shared_ptr<ReferenceActiveObject> makeFixed() {
    auto activeObject = ReferenceActiveObject::create("stub, fixed spin");
    activeObject->setSpinBeforeSleep(std::chrono::microseconds(50));
    activeObject->setAdaptiveSpin(false);
    return activeObject;
  }

  static std::shared_ptr<ReferenceActiveObject> makeAdaptive() {
    auto activeObject = ReferenceActiveObject::create("stub, adaptive spin");
    activeObject->setSpinBeforeSleep(std::chrono::microseconds(50));
    activeObject->setAdaptiveSpin(true);
    return activeObject;
  }

  static std::shared_ptr<ReferenceActiveObject> makeSleepy() {
    auto activeObject = ReferenceActiveObject::create("stub, no spin");
    activeObject->setSpinBeforeSleep(std::chrono::microseconds(0));
    return activeObject;
  }

  Environment() {
    InterfaceBroker& broker = *brokers->broker;
    auto fileStub = broker.makeFileStub(nullptr, 1, connection, brokers, file);
    fileWrapper = broker.InterfaceBroker::getFileInstance(fileStub);
    auto stub1KiB = broker.makeFilemanagerStub(nullptr, 2, connection, brokers, text1KiB);
    text1KiBWrapper = broker.InterfaceBroker::getFilemanagerInstance(stub1KiB);
    auto stub1MiB = broker.makeFilemanagerStub(nullptr, 3, connection, brokers, text1MiB);
    text1MiBWrapper = broker.InterfaceBroker::getFilemanagerInstance(stub1MiB);
    auto listenerStub = broker.makeFileRecoveryListenerStub(nullptr, 4, connection, brokers, recoveryListener);
    recoveryListenerWrapper = broker.InterfaceBroker::getFileRecoveryListenerInstance(listenerStub);
    auto filesStub = broker.makeFilesRecoveredListenerStub(nullptr, 5, connection, brokers, filesListener);
    filesListenerWrapper = broker.InterfaceBroker::getFilesRecoveredListenerInstance(filesStub);
    InterfaceBroker& sleepyBroker = *sleepyBrokers->broker;
    auto sleepyStub = sleepyBroker.makeFileStub(nullptr, 1, nullptr, sleepyBrokers, file);
    sleepyFileWrapper = sleepyBroker.InterfaceBroker::getFileInstance(sleepyStub);
    InterfaceBroker& fixedBroker = *fixedBrokers->broker;
    auto fixedStub = fixedBroker.makeFileStub(nullptr, 1, nullptr, fixedBrokers, file);
    fixedFileWrapper = fixedBroker.InterfaceBroker::getFileInstance(fixedStub);
    InterfaceBroker& adaptiveBroker = *adaptiveBrokers->broker;
    auto adaptiveStub = adaptiveBroker.makeFileStub(nullptr, 1, nullptr, adaptiveBrokers, file);
    adaptiveFileWrapper = adaptiveBroker.InterfaceBroker::getFileInstance(adaptiveStub);
    stubs = {fileStub, stub1KiB, stub1MiB, listenerStub, filesStub, sleepyStub, fixedStub, adaptiveStub};
    fileProxy = std::dynamic_pointer_cast<IFile>(broker.makeFileProxy(1, connection, brokers));
    stubClock = clockOf(*stubActiveObject);
    sleepyClock = clockOf(*sleepyActiveObject);
    fixedClock = clockOf(*fixedActiveObject);
    adaptiveClock = clockOf(*adaptiveActiveObject);
    floorClock = floor.run([] { return currentThreadClock(); });
    spinFloorClock = spinFloor.run([] { return currentThreadClock(); });
#if QEL_BENCH_HAVE_ASIO
    asioClock = asio.run([] { return currentThreadClock(); });
    spinningAsioClock = spinningAsio.run([] { return currentThreadClock(); });
#endif
#if QEL_BENCH_HAVE_QT
    qtClock = qt.run([] { return currentThreadClock(); });
#endif
    if (!fileWrapper || !text1KiBWrapper || !text1MiBWrapper || !recoveryListenerWrapper || !filesListenerWrapper ||
        !fileProxy || !sleepyFileWrapper || !fixedFileWrapper || !adaptiveFileWrapper) {
      throw std::runtime_error("the broker did not hand out the wrappers the benchmarks need");
    }
  }
};

Environment* env = nullptr;

// --- Round trips -------------------------------------------------------------------------------

// A call through a wrapper (or proxy) `target`, run once per iteration; `executor` is the clock
// of the thread that runs it, when there is one to watch.
template <class Target, class Op>
void libraryCall(benchmark::State& state, Target& target, Op op, std::optional<clockid_t> executor = {}) {
  CallCounters counters(state);
  if (executor) counters.watchExecutor(*executor);
  for (auto _ : state) benchmark::DoNotOptimize(op(*target));
  state.SetItemsProcessed(state.iterations());
}

// The same operation on the implementation, run once per iteration through a peer's runner.
template <class Runner, class Target, class Op>
void peerCall(benchmark::State& state, Runner& runner, Target& implementation, Op op,
              std::optional<clockid_t> executor = {}) {
  CallCounters counters(state);
  if (executor) counters.watchExecutor(*executor);
  for (auto _ : state) benchmark::DoNotOptimize(runner.run([&] { return op(*implementation); }));
  state.SetItemsProcessed(state.iterations());
}

// Two hops: the outer runner's thread hands the call on to the inner runner's thread.
template <class Outer, class Inner, class Target, class Op>
void peerTwoHops(benchmark::State& state, Outer& outer, Inner& inner, Target& implementation, Op op) {
  CallCounters counters(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(outer.run([&] { return inner.run([&] { return op(*implementation); }); }));
  }
  state.SetItemsProcessed(state.iterations());
}

auto check = [](IFile& file) { return file.checkNumberAndValue(kNumber, kValue); };
auto text = [](IFilemanager& manager) { return manager.getText(); };

// Every variant's name ends in the kind of floor it is divided by: "@spin" for an executor that
// spins (up to 50 µs) before it sleeps, "@sleep" for one that sleeps as soon as it has nothing to
// do. The reference active object sleeps at once by default, so the library's own rows are of the
// sleeping kind, and so are std::promise's and std::packaged_task's posted to the same active object;
// the fixed and adaptive spins are set on active objects of their own.

// Registers one case group: the library and every peer that is built in, on the same operation,
// and both floors.
template <class Target, class Op>
void registerRoundTrips(const std::string& group, std::shared_ptr<Target> Environment::*wrapper,
                        std::shared_ptr<Target> Environment::*implementation, Op op, bool threaded) {
  auto add = [&](const std::string& name, auto body) {
    auto* b = benchmark::RegisterBenchmark((group + "/" + name).c_str(), body);
    b->UseRealTime();
    const bool floor = name.rfind("floor", 0) == 0;
    if (threaded && !floor) b->Threads(1)->Threads(4)->Threads(8);
    if (threaded && floor) b->Threads(1);
  };
  add("library@sleep", [=](benchmark::State& s) { libraryCall(s, env->*wrapper, op, env->stubClock); });
  if constexpr (std::is_same_v<Target, IFile>) {
    // Throughput of each kind beside its own floor and peers: the spinning policies too.
    if (threaded) {
      add("library-fixed@spin",
          [=](benchmark::State& s) { libraryCall(s, env->fixedFileWrapper, op, env->fixedClock); });
      add("library-adaptive@spin",
          [=](benchmark::State& s) { libraryCall(s, env->adaptiveFileWrapper, op, env->adaptiveClock); });
      add("std::promise-fixed@spin",
          [=](benchmark::State& s) { peerCall(s, env->fixedPromise, env->*implementation, op, env->fixedClock); });
    }
  }
  add("floor@spin",
      [=](benchmark::State& s) { peerCall(s, env->spinFloor, env->*implementation, op, env->spinFloorClock); });
  add("floor@sleep", [=](benchmark::State& s) { peerCall(s, env->floor, env->*implementation, op, env->floorClock); });
  add("std::promise@sleep",
      [=](benchmark::State& s) { peerCall(s, env->promise, env->*implementation, op, env->stubClock); });
  add("std::packaged_task@sleep",
      [=](benchmark::State& s) { peerCall(s, env->packagedTask, env->*implementation, op, env->stubClock); });
#if QEL_BENCH_HAVE_ASIO
  add("asio@sleep", [=](benchmark::State& s) { peerCall(s, env->asio, env->*implementation, op, env->asioClock); });
  add("asio@spin",
      [=](benchmark::State& s) { peerCall(s, env->spinningAsio, env->*implementation, op, env->spinningAsioClock); });
#endif
#if QEL_BENCH_HAVE_QT
  add("qt@sleep", [=](benchmark::State& s) { peerCall(s, env->qt, env->*implementation, op, env->qtClock); });
#endif
}

// The round trip on an active object that never spins and on one that always spins the full
// 50 µs: library and std::promise.
void registerFixedPolicyRoundTrips() {
  auto add = [](const std::string& name, auto body) {
    benchmark::RegisterBenchmark(("RoundTrip/" + name).c_str(), body)->UseRealTime();
  };
  add("library-nospin@sleep",
      [](benchmark::State& s) { libraryCall(s, env->sleepyFileWrapper, check, env->sleepyClock); });
  add("std::promise-nospin@sleep",
      [](benchmark::State& s) { peerCall(s, env->sleepyPromise, env->file, check, env->sleepyClock); });
  add("library-fixed@spin", [](benchmark::State& s) { libraryCall(s, env->fixedFileWrapper, check, env->fixedClock); });
  add("library-adaptive@spin",
      [](benchmark::State& s) { libraryCall(s, env->adaptiveFileWrapper, check, env->adaptiveClock); });
  add("std::promise-fixed@spin",
      [](benchmark::State& s) { peerCall(s, env->fixedPromise, env->file, check, env->fixedClock); });
}

// Sparse traffic: one round trip, then the caller sleeps for about 150 µs (a timed sleep of
// 100 µs plus the timer's slack), so each call finds the executor idle. What counts here is the
// processor time per call, not the time: a spin that cannot catch the next call only burns.
constexpr std::chrono::microseconds kSparseGap{100};

template <class Call>
void sparseCalls(benchmark::State& state, clockid_t executor, Call call) {
  CallCounters counters(state);
  counters.watchExecutor(executor);
  for (auto _ : state) {
    benchmark::DoNotOptimize(call());
    std::this_thread::sleep_for(kSparseGap);
  }
  state.SetItemsProcessed(state.iterations());
}

// An idle second: one call, then a second with nothing to do; reports the executor's processor
// time over that second.
template <class Call>
void idleSecond(benchmark::State& state, clockid_t executor, Call call) {
  double idleNs = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(call());
    const std::uint64_t before = clockNs(executor);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    idleNs += static_cast<double>(clockNs(executor) - before);
  }
  state.counters["executor_cpu_ns_per_idle_s"] = idleNs / static_cast<double>(state.iterations());
}

void registerSparseAndIdle() {
  struct Variant {
    const char* name;
    std::function<bool()> call;
    clockid_t Environment::*clock;
  };
  const std::vector<Variant> variants = {
      {"library@sleep", [] { return check(*env->fileWrapper); }, &Environment::stubClock},
      {"library-adaptive@spin", [] { return check(*env->adaptiveFileWrapper); }, &Environment::adaptiveClock},
      {"library-fixed@spin", [] { return check(*env->fixedFileWrapper); }, &Environment::fixedClock},
      {"library-nospin@sleep", [] { return check(*env->sleepyFileWrapper); }, &Environment::sleepyClock},
      {"floor@spin", [] { return env->spinFloor.run([] { return check(*env->file); }); }, &Environment::spinFloorClock},
      {"floor@sleep", [] { return env->floor.run([] { return check(*env->file); }); }, &Environment::floorClock},
  };
  for (const Variant& v : variants) {
    benchmark::RegisterBenchmark((std::string("Sparse/") + v.name).c_str(),
                                 [v](benchmark::State& s) { sparseCalls(s, env->*v.clock, v.call); })
        ->UseRealTime()
        ->Iterations(4000);
    benchmark::RegisterBenchmark((std::string("Idle/") + v.name).c_str(),
                                 [v](benchmark::State& s) { idleSecond(s, env->*v.clock, v.call); })
        ->UseRealTime()
        ->Iterations(1);
  }
}

void registerProxyRoundTrips() {
  const std::string group = "ProxyRoundTrip/";
  auto add = [&](const std::string& name, auto body) {
    benchmark::RegisterBenchmark((group + name).c_str(), body)->UseRealTime();
  };
  add("library@sleep", [](benchmark::State& s) { libraryCall(s, env->fileProxy, check); });
  add("floor@sleep", [](benchmark::State& s) { peerTwoHops(s, env->floor, env->secondFloor, env->file, check); });
  add("floor@spin",
      [](benchmark::State& s) { peerTwoHops(s, env->spinFloor, env->secondSpinFloor, env->file, check); });
  add("std::promise@sleep",
      [](benchmark::State& s) { peerTwoHops(s, env->proxyPromise, env->promise, env->file, check); });
  add("std::packaged_task@sleep",
      [](benchmark::State& s) { peerTwoHops(s, env->proxyPackagedTask, env->packagedTask, env->file, check); });
#if QEL_BENCH_HAVE_ASIO
  add("asio@sleep", [](benchmark::State& s) { peerTwoHops(s, env->secondAsio, env->asio, env->file, check); });
#endif
#if QEL_BENCH_HAVE_QT
  add("qt@sleep", [](benchmark::State& s) { peerTwoHops(s, env->secondQt, env->qt, env->file, check); });
#endif
}

// --- Direct calls on the active object's own thread ----------------------------------------------

void directThroughWrapper(benchmark::State& state) {
  runOn(*env->stubActiveObject, [&] {
    IFile& wrapper = *env->fileWrapper;
    CallCounters counters(state);
    for (auto _ : state) benchmark::DoNotOptimize(wrapper.checkNumberAndValue(kNumber, kValue));
  });
}

void directVirtual(benchmark::State& state) {
  runOn(*env->stubActiveObject, [&] {
    IFile* file = env->file.get();
    benchmark::DoNotOptimize(file);
    CallCounters counters(state);
    for (auto _ : state) benchmark::DoNotOptimize(file->checkNumberAndValue(kNumber, kValue));
  });
}

// --- Notifications -------------------------------------------------------------------------------

template <class Post>
void notificationCaller(benchmark::State& state, Deliveries& deliveries, Post post) {
  postWithDrains<CallCounters>(state, deliveries, post);
  state.SetItemsProcessed(state.iterations());
}

// How many notifications one active object delivers per second: a burst of `kBurst` posted at
// once, timed until the last one has been delivered.
constexpr std::uint64_t kBurst = 1000;

template <class Post>
void notificationDelivery(benchmark::State& state, Deliveries& deliveries, Post post) {
  CallCounters counters(state, static_cast<std::int64_t>(kBurst));
  std::uint64_t posted = deliveries.count.load();
  for (auto _ : state) {
    for (std::uint64_t i = 0; i < kBurst; ++i) post();
    posted += kBurst;
    deliveries.waitFor(posted);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBurst));
}

void registerNotifications() {
  auto add = [](const std::string& name, auto body) {
    benchmark::RegisterBenchmark(name.c_str(), body)->UseRealTime();
  };
  // A posted notification through the stub-side listener wrapper, against a plain posted function
  // on the same active object (and the peers' own fire-and-forget posts).
  auto libraryPost = [] { env->recoveryListenerWrapper->notifyObject(nullptr); };
  auto functionPost = [] { env->promise.post([] { env->recoveryListener->notifyObject(nullptr); }); };
  add("NotifyCaller/library", [=](benchmark::State& s) { notificationCaller(s, env->objectDeliveries, libraryPost); });
  add("NotifyCaller/postFunction",
      [=](benchmark::State& s) { notificationCaller(s, env->objectDeliveries, functionPost); });
  add("NotifyDelivery/library",
      [=](benchmark::State& s) { notificationDelivery(s, env->objectDeliveries, libraryPost); });
  add("NotifyDelivery/postFunction",
      [=](benchmark::State& s) { notificationDelivery(s, env->objectDeliveries, functionPost); });
#if QEL_BENCH_HAVE_ASIO
  auto asioPost = [] { env->asio.post([] { env->recoveryListener->notifyObject(nullptr); }); };
  add("NotifyCaller/asio", [=](benchmark::State& s) { notificationCaller(s, env->objectDeliveries, asioPost); });
  add("NotifyDelivery/asio", [=](benchmark::State& s) { notificationDelivery(s, env->objectDeliveries, asioPost); });
#endif
#if QEL_BENCH_HAVE_QT
  auto qtPost = [] { env->qt.post([] { env->recoveryListener->notifyObject(nullptr); }); };
  add("NotifyCaller/qt", [=](benchmark::State& s) { notificationCaller(s, env->objectDeliveries, qtPost); });
  add("NotifyDelivery/qt", [=](benchmark::State& s) { notificationDelivery(s, env->objectDeliveries, qtPost); });
#endif

  // A list of 1000 recovered files as a notification's argument: the wrapper copies it once.
  auto libraryList = [] { env->filesListenerWrapper->notifyRecoveredFiles(env->files, false, false); };
  auto functionList = [] {
    env->promise.post([files = env->files] { env->filesListener->notifyRecoveredFiles(files, false, false); });
  };
  add("List1000/library", [=](benchmark::State& s) { notificationCaller(s, env->listDeliveries, libraryList); });
  add("List1000/postFunction", [=](benchmark::State& s) { notificationCaller(s, env->listDeliveries, functionList); });
#if QEL_BENCH_HAVE_ASIO
  auto asioList = [] {
    env->asio.post([files = env->files] { env->filesListener->notifyRecoveredFiles(files, false, false); });
  };
  add("List1000/asio", [=](benchmark::State& s) { notificationCaller(s, env->listDeliveries, asioList); });
#endif
}

void registerAll() {
  registerRoundTrips<IFile>("RoundTrip", &Environment::fileWrapper, &Environment::file, check, false);
  registerFixedPolicyRoundTrips();
  registerSparseAndIdle();
  registerProxyRoundTrips();
  benchmark::RegisterBenchmark("Direct/library", directThroughWrapper);
  benchmark::RegisterBenchmark("Direct/virtual", directVirtual);
  registerNotifications();
  registerRoundTrips<IFile>("Throughput", &Environment::fileWrapper, &Environment::file, check, true);
  registerRoundTrips<IFilemanager>("Text1KiB", &Environment::text1KiBWrapper, &Environment::text1KiB, text, false);
  registerRoundTrips<IFilemanager>("Text1MiB", &Environment::text1MiBWrapper, &Environment::text1MiB, text, false);
}

}  // namespace
}  // namespace qel::bench

int main(int argc, char** argv) {
#if QEL_BENCH_HAVE_QT
  QCoreApplication application(argc, argv);
#else
  std::cerr << "Qt 5 was not found when this was built: the Qt peer is skipped.\n";
#endif
#if !QEL_BENCH_HAVE_ASIO
  std::cerr << "asio was not found when this was built: the asio peer is skipped.\n";
#endif
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qel::bench::Environment environment;
  // QEL_BENCH_SPIN_US overrides the reference active objects' spin before sleeping (microseconds).
  if (const char* spin = std::getenv("QEL_BENCH_SPIN_US")) {
    const std::chrono::microseconds value(std::strtol(spin, nullptr, 10));
    environment.stubActiveObject->setSpinBeforeSleep(value);
    environment.proxyActiveObject->setSpinBeforeSleep(value);
    std::cerr << "reference active objects spin " << value.count() << " us before sleeping\n";
  }
  // QEL_BENCH_FIXED_SPIN=1 switches their adaptive spin off: they spin the full time, every time.
  if (const char* fixed = std::getenv("QEL_BENCH_FIXED_SPIN"); fixed != nullptr && std::string(fixed) == "1") {
    environment.stubActiveObject->setAdaptiveSpin(false);
    environment.proxyActiveObject->setAdaptiveSpin(false);
    std::cerr << "reference active objects spin for the full time, not adaptively\n";
  }
  qel::bench::env = &environment;
  qel::bench::registerAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  qel::bench::env = nullptr;
  return 0;
}
