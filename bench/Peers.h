// The alternatives a host would pick to run a call on one thread and wait for its result.
//
// Each runner has `run(f)`: runs the callable `f` once on the runner's own thread and blocks the
// caller until it returned, handing back its result. `post(f)` (where a runner has it) queues a
// copy of `f` and returns at once. Runners are built and destroyed on the benchmark's main thread;
// run() and post() may be called from any other thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "activeobjects/ReferenceActiveObject.h"

#if QEL_BENCH_HAVE_ASIO
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#endif

#if QEL_BENCH_HAVE_QT
#include <QMetaObject>
#include <QObject>
#include <QThread>
#endif

namespace qel::bench {

namespace detail {

// One call handed to a floor's worker: `thunk(callable, result)` runs it and stores its result.
struct HandoffJob {
  using Thunk = void (*)(void*, void*);
  Thunk thunk = nullptr;
  void* callable = nullptr;
  void* result = nullptr;
};

// The worker's side of one handoff: runs `job` with `lock` released, marks it done and wakes the
// caller. Returns with `lock` released.
inline void runAndAnswer(std::unique_lock<std::mutex>& lock, const HandoffJob& job, bool& done,
                         std::condition_variable& answered) {
  lock.unlock();
  job.thunk(job.callable, job.result);
  lock.lock();
  done = true;
  lock.unlock();
  answered.notify_one();
}

// Spins as the reference active object does with a fixed spin: rounds of 64 pauses, a yield
// between rounds, until `ready()` holds (true) or `spin` has passed (false). At least one round.
template <class Ready>
bool spinUntil(std::chrono::microseconds spin, Ready&& ready) {
  const auto deadline = std::chrono::steady_clock::now() + spin;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    std::this_thread::yield();
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

}  // namespace detail

// The floor: a hand-written handoff to one thread with one mutex, two condition variables and no
// allocation. It serves one caller at a time (the benchmarks that use it have one caller).
class Handoff {
 public:
  Handoff() : worker([this] { loop(); }) {}
  ~Handoff() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    requested.notify_one();
    worker.join();
  }
  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;

  template <class F>
  std::invoke_result_t<F&> run(F&& f) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      handOver(
          &f, [](void* c, void*) { (*static_cast<std::remove_reference_t<F>*>(c))(); }, nullptr);
    } else {
      std::optional<R> result;
      handOver(
          &f,
          [](void* c, void* r) {
            static_cast<std::optional<R>*>(r)->emplace((*static_cast<std::remove_reference_t<F>*>(c))());
          },
          &result);
      return std::move(*result);
    }
  }

 private:
  using Job = detail::HandoffJob;
  using Thunk = Job::Thunk;

  void handOver(void* callable, Thunk thunk, void* result) {
    std::unique_lock<std::mutex> lock(mutex);
    job = {thunk, callable, result};
    hasJob = true;
    done = false;
    lock.unlock();
    requested.notify_one();
    lock.lock();
    answered.wait(lock, [this] { return done; });
  }

  void loop() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      requested.wait(lock, [this] { return hasJob || stopping; });
      if (!hasJob) return;
      Job current = job;
      hasJob = false;
      detail::runAndAnswer(lock, current, done, answered);
      lock.lock();
    }
  }

  std::mutex mutex;
  std::condition_variable requested;
  std::condition_variable answered;
  Job job;                // guarded by mutex
  bool hasJob = false;    // guarded by mutex
  bool done = false;      // guarded by mutex
  bool stopping = false;  // guarded by mutex
  std::thread worker;
};

// The floor of an executor that spins before it sleeps: the same handoff, but the worker looks
// for the next job for up to `spin` after each one, without a lock, exactly as the reference
// active object does with a fixed spin (rounds of 64 pauses, a yield between rounds), and only
// then sleeps on the condition variable; the caller still sleeps at once. No allocation. One
// caller at a time.
class SpinningHandoff {
 public:
  explicit SpinningHandoff(std::chrono::microseconds spin) : spin(spin), worker([this] { loop(); }) {}
  ~SpinningHandoff() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
      hasJob.store(true, std::memory_order_release);
    }
    requested.notify_one();
    worker.join();
  }
  SpinningHandoff(const SpinningHandoff&) = delete;
  SpinningHandoff& operator=(const SpinningHandoff&) = delete;

  template <class F>
  std::invoke_result_t<F&> run(F&& f) {
    using R = std::invoke_result_t<F&>;
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
    auto thunk = [](void* c, void* r) {
      auto& callable = *static_cast<std::remove_reference_t<F>*>(c);
      auto& out = *static_cast<decltype(result)*>(r);
      if constexpr (std::is_void_v<R>) {
        callable();
        out.emplace(true);
      } else {
        out.emplace(callable());
      }
    };
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      job = {thunk, &f, &result};
      done = false;
      hasJob.store(true, std::memory_order_release);
      wake = sleeping;
      sleeping = false;
    }
    if (wake) requested.notify_one();
    std::unique_lock<std::mutex> lock(mutex);
    answered.wait(lock, [this] { return done; });
    if constexpr (!std::is_void_v<R>) return std::move(*result);
  }

 private:
  using Job = detail::HandoffJob;

  void loop() {
    for (;;) {
      if (spin.count() > 0) detail::spinUntil(spin, [this] { return hasJob.load(std::memory_order_acquire); });
      std::unique_lock<std::mutex> lock(mutex);
      while (!hasJob.load(std::memory_order_relaxed)) {
        sleeping = true;
        requested.wait(lock);
      }
      sleeping = false;
      if (stopping) return;
      Job current = job;
      hasJob.store(false, std::memory_order_relaxed);
      detail::runAndAnswer(lock, current, done, answered);
    }
  }

  const std::chrono::microseconds spin;
  std::mutex mutex;
  std::condition_variable requested;
  std::condition_variable answered;
  Job job;                          // guarded by mutex
  std::atomic<bool> hasJob{false};  // written under mutex, read by the spinning worker
  bool done = false;                // guarded by mutex
  bool sleeping = false;            // guarded by mutex
  bool stopping = false;            // guarded by mutex
  std::thread worker;
};

// A std::promise posted to the reference active object as a function.
class PromiseRunner {
 public:
  explicit PromiseRunner(iface::ao::ReferenceActiveObject& activeObject) : activeObject(activeObject) {}

  template <class F>
  std::invoke_result_t<F&> run(F&& f) {
    using R = std::invoke_result_t<F&>;
    std::promise<R> done;
    std::future<R> result = done.get_future();
    activeObject.postFunction([&done, &f] {
      if constexpr (std::is_void_v<R>) {
        f();
        done.set_value();
      } else {
        done.set_value(f());
      }
    });
    return result.get();
  }

  template <class F>
  void post(F&& f) {
    activeObject.postFunction(std::forward<F>(f));
  }

 private:
  iface::ao::ReferenceActiveObject& activeObject;
};

// A std::packaged_task posted to the reference active object (held by a shared_ptr, since a
// posted std::function must be copyable).
class PackagedTaskRunner {
 public:
  explicit PackagedTaskRunner(iface::ao::ReferenceActiveObject& activeObject) : activeObject(activeObject) {}

  template <class F>
  std::invoke_result_t<F&> run(F&& f) {
    using R = std::invoke_result_t<F&>;
    auto task = std::make_shared<std::packaged_task<R()>>([&f] { return f(); });
    std::future<R> result = task->get_future();
    activeObject.postFunction([task] { (*task)(); });
    return result.get();
  }

 private:
  iface::ao::ReferenceActiveObject& activeObject;
};

#if QEL_BENCH_HAVE_ASIO
// asio::post with asio::use_future onto an io_context run by one thread.
class AsioRunner {
 public:
  AsioRunner() : guard(asio::make_work_guard(context)), worker([this] { context.run(); }) {}
  ~AsioRunner() {
    guard.reset();
    worker.join();
  }
  AsioRunner(const AsioRunner&) = delete;
  AsioRunner& operator=(const AsioRunner&) = delete;

  template <class F>
  std::invoke_result_t<F&> run(F&& f) {
    return asio::post(context, asio::use_future([&f] { return f(); })).get();
  }

  template <class F>
  void post(F&& f) {
    asio::post(context, std::forward<F>(f));
  }

 private:
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::thread worker;
};

// The same, but the io_context's thread spins as the reference active object does with a fixed
// spin: after each handler it polls for the next one for up to `spin` (rounds of 64 pauses, a
// yield between rounds) before it blocks in run_one().
class SpinningAsioRunner {
 public:
  explicit SpinningAsioRunner(std::chrono::microseconds spin)
      : spin(spin), guard(asio::make_work_guard(context)), worker([this] { loop(); }) {}
  ~SpinningAsioRunner() {
    guard.reset();
    worker.join();
  }
  SpinningAsioRunner(const SpinningAsioRunner&) = delete;
  SpinningAsioRunner& operator=(const SpinningAsioRunner&) = delete;

  template <class F>
  std::invoke_result_t<F&> run(F&& f) {
    return asio::post(context, asio::use_future([&f] { return f(); })).get();
  }

 private:
  void loop() {
    while (!context.stopped()) {
      const bool ran = spin.count() > 0 && detail::spinUntil(spin, [this] { return context.poll_one() > 0; });
      if (!ran) context.run_one();
    }
  }

  const std::chrono::microseconds spin;
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::thread worker;
};
#endif

#if QEL_BENCH_HAVE_QT
// QMetaObject::invokeMethod with a functor and Qt::BlockingQueuedConnection to an object living on
// a QThread that runs its event loop.
class QtRunner {
 public:
  QtRunner() : target(new QObject) {
    thread.start();
    target->moveToThread(&thread);
  }
  ~QtRunner() {
    thread.quit();
    thread.wait();
    delete target;
  }
  QtRunner(const QtRunner&) = delete;
  QtRunner& operator=(const QtRunner&) = delete;

  template <class F>
  std::invoke_result_t<F&> run(F&& f) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      QMetaObject::invokeMethod(
          target, [&f] { f(); }, Qt::BlockingQueuedConnection);
    } else {
      R result{};
      QMetaObject::invokeMethod(
          target, [&f] { return f(); }, Qt::BlockingQueuedConnection, &result);
      return result;
    }
  }

  template <class F>
  void post(F&& f) {
    QMetaObject::invokeMethod(target, std::forward<F>(f), Qt::QueuedConnection);
  }

 private:
  QThread thread;
  QObject* target;
};
#endif

}  // namespace qel::bench
