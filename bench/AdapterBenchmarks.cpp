// The library on each shipped event-loop adapter, side by side with that loop library's own way
// of doing the same: a posted round trip (asio post + use_future, Qt BlockingQueuedConnection, a
// GLib idle source with a condition variable) and a posted notification (the loop's own
// fire-and-forget post). Each case reports, per call and for the whole process, its allocations
// through operator new, its C allocations (malloc, calloc, realloc: these include operator new's
// and what Qt and GLib allocate in C) and its context switches. See docs/performance.md.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "bench/Implementations.h"
#include "bench/Notifications.h"
#include "broker/ActiveObjectInterfaceBroker.h"
#include "tests/support/CountingAllocator.h"

#if QEL_BENCH_HAVE_ASIO_ADAPTER
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include "adapters/asio/AsioActiveObject.h"
#endif
#if QEL_BENCH_HAVE_QT_ADAPTER
#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include "adapters/qt/QtActiveObject.h"
#endif
#if QEL_BENCH_HAVE_GLIB_ADAPTER
#include <glib.h>

#include "adapters/glib/GlibActiveObject.h"
#endif

// Every malloc, calloc and realloc of the process, counted: operator new's among them, and what
// Qt and GLib allocate in C (a GSource, say), which the counting operator new does not see.
// Defined in the executable, these take the place of the C library's for every shared library
// too, and hand on to glibc's own (which is why this binary is never built with a sanitizer).
namespace {
std::atomic<std::uint64_t> cAllocations{0};
}  // namespace
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* memory, std::size_t size);
void* malloc(std::size_t size) noexcept {
  cAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) noexcept {
  cAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
void* realloc(void* memory, std::size_t size) noexcept {
  cAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(memory, size);
}
}

namespace qel::bench {
namespace {

using iface::ao::IActiveObject;
using iface::filemanageri::InterfaceBroker;
using iface::filemanageri::InterfaceBrokers;

// Records allocations and context switches per call of the whole process when the loop is over.
class Counters {
 public:
  explicit Counters(benchmark::State& state)
      : state_(state), switches_(contextSwitches()), mallocs_(cAllocations.load(std::memory_order_relaxed)) {}
  ~Counters() {
    if (state_.iterations() == 0) return;
    const auto calls = static_cast<double>(state_.iterations());
    state_.counters["allocs_per_call"] = static_cast<double>(allocations_.inProcess()) / calls;
    state_.counters["mallocs_per_call"] =
        static_cast<double>(cAllocations.load(std::memory_order_relaxed) - mallocs_) / calls;
    state_.counters["switches_per_call"] = static_cast<double>(contextSwitches() - switches_) / calls;
    state_.SetItemsProcessed(state_.iterations());
  }
  Counters(const Counters&) = delete;
  Counters& operator=(const Counters&) = delete;

 private:
  static std::uint64_t contextSwitches() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::uint64_t>(usage.ru_nvcsw) + static_cast<std::uint64_t>(usage.ru_nivcsw);
  }
  benchmark::State& state_;
  qel::testing::AllocationCount allocations_;
  std::uint64_t switches_;
  std::uint64_t mallocs_;
};

// One active object (both sides of the broker) with a file and a listener served through it, as
// a host's IPC layer reaches them: the stub-side wrappers.
struct Served {
  explicit Served(std::shared_ptr<IActiveObject> activeObject)
      : activeObject(std::move(activeObject)),
        brokers(iface::filemanageri::MakeActiveObjectInterfaceBrokers(this->activeObject, this->activeObject)) {
    InterfaceBroker& broker = *brokers->broker;
    auto fileStub = broker.makeFileStub(nullptr, 1, nullptr, brokers, file);
    fileWrapper = broker.InterfaceBroker::getFileInstance(fileStub);
    auto listenerStub = broker.makeFileRecoveryListenerStub(nullptr, 2, nullptr, brokers, listener);
    listenerWrapper = broker.InterfaceBroker::getFileRecoveryListenerInstance(listenerStub);
    stubs = {fileStub, listenerStub};
    if (!fileWrapper || !listenerWrapper) throw std::runtime_error("the broker did not hand out the wrappers");
  }
  ~Served() {
    stubs.clear();
    fileWrapper.reset();
    listenerWrapper.reset();
    brokers.reset();
    activeObject->shutdown();  // the releases above run on the loop first
    activeObject.reset();
  }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  std::shared_ptr<IActiveObject> activeObject;
  std::shared_ptr<InterfaceBrokers> brokers;
  std::shared_ptr<IFile> file = makeFile();
  Deliveries deliveries;
  std::shared_ptr<IFileRecoveryListener> listener = makeRecoveryListener(deliveries);
  std::shared_ptr<IFile> fileWrapper;
  std::shared_ptr<IFileRecoveryListener> listenerWrapper;
  std::vector<std::shared_ptr<proglibs::ipc2::IStub>> stubs;
};

// A posted round trip through the stub-side file wrapper.
[[maybe_unused]] void libraryRoundTrip(benchmark::State& state, Served& served) {
  IFile& wrapper = *served.fileWrapper;
  Counters counters(state);
  for (auto _ : state) benchmark::DoNotOptimize(wrapper.checkNumberAndValue(kNumber, kValue));
}

// The direct call on the loop's own thread: the whole timed loop runs as one item of the loop,
// through the wrapper (which asks the adapter's isCurrentThread() first) or as a plain virtual
// call on the implementation.
[[maybe_unused]] void directCall(benchmark::State& state, Served& served, bool throughWrapper) {
  std::mutex mutex;
  std::condition_variable cond;
  bool done = false;
  const bool posted = served.activeObject->postFunction([&] {
    IFile* target = throughWrapper ? served.fileWrapper.get() : served.file.get();
    benchmark::DoNotOptimize(target);
    {
      Counters counters(state);
      for (auto _ : state) benchmark::DoNotOptimize(target->checkNumberAndValue(kNumber, kValue));
    }
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    cond.notify_one();
  });
  if (!posted) throw std::runtime_error("the adapter refused the direct-call benchmark");
  std::unique_lock<std::mutex> lock(mutex);
  cond.wait(lock, [&] { return done; });
}

// Registers the direct-call pair of one loop.
[[maybe_unused]] void addDirect(const std::string& loop, Served& served);

[[maybe_unused]] void add(const std::string& name, std::function<void(benchmark::State&)> body) {
  benchmark::RegisterBenchmark(name.c_str(), [body = std::move(body)](benchmark::State& s) { body(s); })->UseRealTime();
}

void addDirect(const std::string& loop, Served& served) {
  benchmark::RegisterBenchmark((loop + "Direct/library").c_str(),
                               [&served](benchmark::State& s) { directCall(s, served, true); });
  benchmark::RegisterBenchmark((loop + "Direct/virtual").c_str(),
                               [&served](benchmark::State& s) { directCall(s, served, false); });
}

#if QEL_BENCH_HAVE_ASIO_ADAPTER
// An io_context run by one thread, and the library served on the asio adapter over it.
struct AsioSetting {
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(context);
  std::thread thread{[this] { context.run(); }};
  std::unique_ptr<Served> served =
      std::make_unique<Served>(iface::ao::adapters::makeAsioActiveObject(context.get_executor()));
  ~AsioSetting() {
    served.reset();
    guard.reset();
    thread.join();
  }
};

void registerAsio(AsioSetting& asio) {
  add("AsioRoundTrip/library", [&](benchmark::State& s) { libraryRoundTrip(s, *asio.served); });
  addDirect("Asio", *asio.served);
  add("AsioRoundTrip/native", [&](benchmark::State& s) {
    IFile& file = *asio.served->file;
    Counters counters(s);
    for (auto _ : s) {
      benchmark::DoNotOptimize(
          asio::post(asio.context, asio::use_future([&] { return file.checkNumberAndValue(kNumber, kValue); })).get());
    }
  });
  add("AsioNotify/library", [&](benchmark::State& s) {
    postWithDrains<Counters>(s, asio.served->deliveries, [&] { asio.served->listenerWrapper->notifyObject(nullptr); });
  });
  add("AsioNotify/native", [&](benchmark::State& s) {
    IFileRecoveryListener* listener = asio.served->listener.get();
    postWithDrains<Counters>(s, asio.served->deliveries,
                             [&] { asio::post(asio.context, [listener] { listener->notifyObject(nullptr); }); });
  });
}
#endif

#if QEL_BENCH_HAVE_QT_ADAPTER
// A QThread running its event loop with a context object, and the library served on the Qt
// adapter over it.
struct QtSetting {
  QThread thread;
  QObject* context = new QObject;
  std::unique_ptr<Served> served;
  QtSetting() {
    context->moveToThread(&thread);
    QObject::connect(&thread, &QThread::finished, context, &QObject::deleteLater);
    thread.start();
    served = std::make_unique<Served>(std::make_shared<iface::ao::adapters::QtActiveObject>(context));
  }
  ~QtSetting() {
    served.reset();
    thread.quit();
    thread.wait();
  }
};

void registerQt(QtSetting& qt) {
  add("QtRoundTrip/library", [&](benchmark::State& s) { libraryRoundTrip(s, *qt.served); });
  addDirect("Qt", *qt.served);
  add("QtRoundTrip/native", [&](benchmark::State& s) {
    IFile& file = *qt.served->file;
    Counters counters(s);
    for (auto _ : s) {
      bool result = false;
      QMetaObject::invokeMethod(
          qt.context, [&] { return file.checkNumberAndValue(kNumber, kValue); }, Qt::BlockingQueuedConnection, &result);
      benchmark::DoNotOptimize(result);
    }
  });
  add("QtNotify/library", [&](benchmark::State& s) {
    postWithDrains<Counters>(s, qt.served->deliveries, [&] { qt.served->listenerWrapper->notifyObject(nullptr); });
  });
  add("QtNotify/native", [&](benchmark::State& s) {
    IFileRecoveryListener* listener = qt.served->listener.get();
    postWithDrains<Counters>(s, qt.served->deliveries, [&] {
      QMetaObject::invokeMethod(
          qt.context, [listener] { listener->notifyObject(nullptr); }, Qt::QueuedConnection);
    });
  });
}
#endif

#if QEL_BENCH_HAVE_GLIB_ADAPTER
// A main context run by a GMainLoop on a thread of its own, and the library served on the GLib
// adapter over it.
struct GlibSetting {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread thread{[this] {
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  }};
  std::unique_ptr<Served> served =
      std::make_unique<Served>(std::make_shared<iface::ao::adapters::GlibActiveObject>(context));
  GlibSetting() {
    while (g_main_loop_is_running(loop) == FALSE) std::this_thread::yield();
  }
  ~GlibSetting() {
    served.reset();
    g_main_loop_quit(loop);
    thread.join();
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
};

// The native round trip: an idle source runs the call and signals a condition variable.
struct IdleCall {
  explicit IdleCall(IFile* file) : file(file) {}
  IFile* file;
  bool result = false;
  bool done = false;
  std::mutex mutex;
  std::condition_variable cond;
  static gboolean run(gpointer data) {
    auto* call = static_cast<IdleCall*>(data);
    const bool result = call->file->checkNumberAndValue(kNumber, kValue);
    std::lock_guard<std::mutex> lock(call->mutex);
    call->result = result;
    call->done = true;
    call->cond.notify_one();
    return G_SOURCE_REMOVE;
  }
};

void attachIdle(GMainContext* context, GSourceFunc function, gpointer data) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, function, data, nullptr);
  g_source_attach(source, context);
  g_source_unref(source);
}

void registerGlib(GlibSetting& glib) {
  add("GlibRoundTrip/library", [&](benchmark::State& s) { libraryRoundTrip(s, *glib.served); });
  addDirect("Glib", *glib.served);
  add("GlibRoundTrip/native", [&](benchmark::State& s) {
    IdleCall call(glib.served->file.get());
    Counters counters(s);
    for (auto _ : s) {
      call.done = false;
      attachIdle(glib.context, &IdleCall::run, &call);
      std::unique_lock<std::mutex> lock(call.mutex);
      call.cond.wait(lock, [&] { return call.done; });
      benchmark::DoNotOptimize(call.result);
    }
  });
  add("GlibNotify/library", [&](benchmark::State& s) {
    postWithDrains<Counters>(s, glib.served->deliveries, [&] { glib.served->listenerWrapper->notifyObject(nullptr); });
  });
  add("GlibNotify/native", [&](benchmark::State& s) {
    postWithDrains<Counters>(s, glib.served->deliveries, [&] {
      attachIdle(
          glib.context,
          [](gpointer listener) {
            static_cast<IFileRecoveryListener*>(listener)->notifyObject(nullptr);
            return G_SOURCE_REMOVE;
          },
          glib.served->listener.get());
    });
  });
}
#endif

}  // namespace
}  // namespace qel::bench

int main(int argc, char** argv) {
#if QEL_BENCH_HAVE_QT_ADAPTER
  QCoreApplication application(argc, argv);
#endif
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
#if QEL_BENCH_HAVE_ASIO_ADAPTER
  qel::bench::AsioSetting asio;
  qel::bench::registerAsio(asio);
#else
  std::cerr << "the asio adapter is not built: its cases are skipped\n";
#endif
#if QEL_BENCH_HAVE_QT_ADAPTER
  qel::bench::QtSetting qt;
  qel::bench::registerQt(qt);
#else
  std::cerr << "the Qt adapter is not built: its cases are skipped\n";
#endif
#if QEL_BENCH_HAVE_GLIB_ADAPTER
  qel::bench::GlibSetting glib;
  qel::bench::registerGlib(glib);
#else
  std::cerr << "the GLib adapter is not built: its cases are skipped\n";
#endif
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
