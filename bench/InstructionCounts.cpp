// Runs one case a fixed number of times with callgrind's instrumentation switched on around the
// loop only, so that callgrind's total is the instructions of that loop, on every thread of the
// process. bench/instructions.sh runs it under valgrind and divides by the count.
//
//   valgrind --tool=callgrind --instr-atstart=no --fair-sched=yes qel_bench_instructions CASE [N]
//
// The caller's sleeps per call are printed beside it. The reference active objects do not spin here (a spin under
// valgrind's serialised threads only counts how long the other thread was kept off the processor). Outside valgrind the
// binary runs the loop uninstrumented, which is how the build checks that every case works.
// `hop` is a call whose implementation calls on through a wrapper bound for a second active
// object: two posted hops, the second made on the first active object's thread, which registers
// its wait with the wait registry. qel_bench_instructions_off runs the same cases on the registry
// built without the check (see bench/CMakeLists.txt).
#include <sys/resource.h>
#include <valgrind/callgrind.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "bench/Implementations.h"
#include "bench/Peers.h"
#include "broker/ActiveObjectInterfaceBroker.h"
#include "external/ConnectionHandler.h"

namespace qel::bench {
namespace {

using iface::ao::ReferenceActiveObject;
using iface::filemanageri::InterfaceBroker;
using iface::filemanageri::InterfaceBrokers;

// Blocks until everything posted to `activeObject` before this call has run.
void drain(ReferenceActiveObject& activeObject) {
  std::mutex mutex;
  std::condition_variable cond;
  bool done = false;
  activeObject.postFunction([&] {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    cond.notify_one();
  });
  std::unique_lock<std::mutex> lock(mutex);
  cond.wait(lock, [&] { return done; });
}

// Runs `body` as one item on `activeObject` and blocks until it returned.
void runOn(ReferenceActiveObject& activeObject, const std::function<void()>& body) {
  activeObject.postFunction(body);
  drain(activeObject);
}

struct Setup {
  // The partner of the two-hop case, Y: declared first so that it outlives the active object
  // whose release of the forwarding file drops the last reference to the wrapper bound for Y.
  std::shared_ptr<ReferenceActiveObject> partner = makeActiveObject();
  std::shared_ptr<InterfaceBrokers> partnerBrokers =
      iface::filemanageri::MakeActiveObjectInterfaceBrokers(partner, partner);
  std::shared_ptr<ReferenceActiveObject> activeObject = makeActiveObject();
  std::shared_ptr<InterfaceBrokers> brokers =
      iface::filemanageri::MakeActiveObjectInterfaceBrokers(activeObject, activeObject);
  std::shared_ptr<IFile> file = makeFile();
  Deliveries deliveries;
  std::shared_ptr<IFileRecoveryListener> listener = makeRecoveryListener(deliveries);
  std::shared_ptr<proglibs::ipc2::IStub> fileStub;
  std::shared_ptr<proglibs::ipc2::IStub> listenerStub;
  std::shared_ptr<IFile> fileWrapper;
  std::shared_ptr<IFileRecoveryListener> listenerWrapper;
  // Two hops: the wrapper on the active object runs a forwarding file there, which calls through
  // the wrapper on the partner, a synchronous call made on an active object's thread.
  std::shared_ptr<proglibs::ipc2::IStub> partnerStub;
  std::shared_ptr<IFile> partnerWrapper;
  std::shared_ptr<proglibs::ipc2::IStub> hopStub;
  std::shared_ptr<IFile> hopWrapper;
  PromiseRunner promise{*activeObject};
  Handoff floor;

  static std::shared_ptr<ReferenceActiveObject> makeActiveObject() {
    auto activeObject = ReferenceActiveObject::create("counted");
    activeObject->setSpinBeforeSleep(std::chrono::microseconds(0));
    return activeObject;
  }

  Setup() {
    InterfaceBroker& broker = *brokers->broker;
    auto connection = std::make_shared<proglibs::ipc2::ConnectionHandler>();
    fileStub = broker.makeFileStub(nullptr, 1, connection, brokers, file);
    fileWrapper = broker.InterfaceBroker::getFileInstance(fileStub);
    listenerStub = broker.makeFileRecoveryListenerStub(nullptr, 2, connection, brokers, listener);
    listenerWrapper = broker.InterfaceBroker::getFileRecoveryListenerInstance(listenerStub);
    InterfaceBroker& partnerBroker = *partnerBrokers->broker;
    partnerStub = partnerBroker.makeFileStub(nullptr, 1, nullptr, partnerBrokers, makeFile());
    partnerWrapper = partnerBroker.InterfaceBroker::getFileInstance(partnerStub);
    hopStub = broker.makeFileStub(nullptr, 3, nullptr, brokers, makeForwardingFile(partnerWrapper));
    hopWrapper = broker.InterfaceBroker::getFileInstance(hopStub);
  }
};

// Each case runs its loop `n` times; `measure` brackets exactly the part that is counted.
using Case = std::function<void(Setup&, std::int64_t, const std::function<void(const std::function<void()>&)>&)>;

std::map<std::string, Case> cases() {
  std::map<std::string, Case> all;
  all["posted"] = [](Setup& s, std::int64_t n, const auto& measure) {
    IFile& wrapper = *s.fileWrapper;
    measure([&] {
      for (std::int64_t i = 0; i < n; ++i) wrapper.checkNumberAndValue(kNumber, kValue);
    });
  };
  all["hop"] = [](Setup& s, std::int64_t n, const auto& measure) {
    IFile& wrapper = *s.hopWrapper;
    measure([&] {
      for (std::int64_t i = 0; i < n; ++i) wrapper.checkNumberAndValue(kNumber, kValue);
    });
  };
  all["std::promise"] = [](Setup& s, std::int64_t n, const auto& measure) {
    IFile& file = *s.file;
    measure([&] {
      for (std::int64_t i = 0; i < n; ++i) s.promise.run([&] { return file.checkNumberAndValue(kNumber, kValue); });
    });
  };
  all["floor"] = [](Setup& s, std::int64_t n, const auto& measure) {
    IFile& file = *s.file;
    measure([&] {
      for (std::int64_t i = 0; i < n; ++i) s.floor.run([&] { return file.checkNumberAndValue(kNumber, kValue); });
    });
  };
  all["notify"] = [](Setup& s, std::int64_t n, const auto& measure) {
    IFileRecoveryListener& wrapper = *s.listenerWrapper;
    measure([&] {
      for (std::int64_t i = 0; i < n; ++i) wrapper.notifyObject(nullptr);
      drain(*s.activeObject);
    });
  };
  all["notify-postFunction"] = [](Setup& s, std::int64_t n, const auto& measure) {
    IFileRecoveryListener& listener = *s.listener;
    measure([&] {
      for (std::int64_t i = 0; i < n; ++i) s.promise.post([&listener] { listener.notifyObject(nullptr); });
      drain(*s.activeObject);
    });
  };
  all["direct"] = [](Setup& s, std::int64_t n, const auto& measure) {
    runOn(*s.activeObject, [&] {
      IFile& wrapper = *s.fileWrapper;
      measure([&] {
        for (std::int64_t i = 0; i < n; ++i) wrapper.checkNumberAndValue(kNumber, kValue);
      });
    });
  };
  all["virtual"] = [](Setup& s, std::int64_t n, const auto& measure) {
    runOn(*s.activeObject, [&] {
      IFile& file = *s.file;
      measure([&] {
        for (std::int64_t i = 0; i < n; ++i) file.checkNumberAndValue(kNumber, kValue);
      });
    });
  };
  return all;
}

}  // namespace
}  // namespace qel::bench

int main(int argc, char** argv) {
  const auto all = qel::bench::cases();
  if (argc < 2 || all.count(argv[1]) == 0) {
    std::cerr << "usage: " << argv[0] << " CASE [N]; cases:";
    for (const auto& entry : all) std::cerr << ' ' << entry.first;
    std::cerr << '\n';
    return 2;
  }
  const std::int64_t n = argc > 2 ? std::strtoll(argv[2], nullptr, 10) : 10000;
  qel::bench::Setup setup;
  const auto& run = all.at(argv[1]);
  // A warm-up pass first, so that lazily bound symbols, first-touch allocations and the queue's
  // capacity are out of the counted loop.
  run(setup, n / 10 + 1, [](const std::function<void()>& loop) { loop(); });
  // How often the calling thread slept in the loop (its voluntary context switches): under
  // valgrind's serialised threads a run either finds most results ready or sleeps for most of
  // them, and the count differs by a few hundred instructions per call between the two.
  long sleeps = 0;
  run(setup, n, [&sleeps](const std::function<void()>& loop) {
    const auto voluntarySwitches = [] {
      rusage usage{};
      getrusage(RUSAGE_THREAD, &usage);
      return usage.ru_nvcsw;
    };
    const long before = voluntarySwitches();
    CALLGRIND_ZERO_STATS;
    CALLGRIND_START_INSTRUMENTATION;
    loop();
    CALLGRIND_STOP_INSTRUMENTATION;
    sleeps = voluntarySwitches() - before;
  });
  std::cout << argv[1] << ' ' << n << " slept " << static_cast<double>(sleeps) / static_cast<double>(n) << '\n';
  return 0;
}
