// The host loops the adapter tests run: each loop library run on a thread of its own in each way a
// host may run it, with adapters made on it and the host's own work run on its thread.
//
// Header-only; what is here:
// - HostLoop: the interface of a running loop (make adapters on it, run the host's own handler on
//   its thread, destroy it).
// - HostLoopCase / hostLoopCases(): every way of running a loop this build has, by name.
// - callAsAWrapperDoes: a synchronous call on an active object as a wrapper makes it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "adapters/detail/LoopItem.h"
#include "dispatch/CallOnActiveObject.h"
#include "external/IActiveObject.h"
#include "tests/support/Bounded.h"

#if QEL_TEST_HAVE_ASIO
#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "adapters/asio/AsioActiveObject.h"
#endif
#if QEL_TEST_HAVE_QT
#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include "adapters/qt/QtActiveObject.h"
#endif
#if QEL_TEST_HAVE_GLIB
#include <glib.h>

#include "adapters/glib/GlibActiveObject.h"
#endif

namespace qel::testing::adapters {

using iface::ao::IActiveObject;

// A host's loop, running on threads of its own from construction on.
// Threads: the test's thread makes, uses and destroys it; runHostHandler() may also be called on
// the loop's thread. Ownership: the loop owns its threads and its loop library's objects; the
// adapters it makes are the caller's. Destruction: destroys the loop (destroyLoop()) if not yet.
class HostLoop {
 public:
  virtual ~HostLoop() = default;
  // Makes another adapter on this loop.
  virtual std::shared_ptr<IActiveObject> makeAdapter() = 0;
  // Runs `handler` on the loop's thread as the host's own work, not through an adapter.
  virtual void runHostHandler(std::function<void()> handler) = 0;
  // Stops the loop, joins its threads and drops the host's own references to the loop library's
  // objects.
  virtual void destroyLoop() = 0;
  // Whether, after destroyLoop(), the loop's objects are gone (not kept alive by anyone else).
  virtual bool loopIsGone() const { return true; }
  // Over a pool: keeps the pool thread `thread` busy with a host handler of its own until `release`
  // opens, so that the adapters' next items run on other threads. Elsewhere it does nothing.
  virtual void occupy(std::thread::id thread, Gate& release) {
    (void)thread;
    (void)release;
  }

 protected:
  // The host's own handler as handed to a Qt or GLib loop: in an item of the adapters' kind, of a
  // ledger no adapter has, so that ThreadSanitizer sees the hand-over as it sees the adapters'
  // (it cannot see through the futexes of Qt and GLib).
  using HostItem = iface::ao::adapters::detail::LoopItem<std::function<void()>>;
  HostItem hostItem(std::function<void()> handler) {
    hostLedger_->admit();
    iface::ao::adapters::detail::HandOver handOver(*hostLedger_);
    return HostItem(hostLedger_, std::move(handler));
  }

 private:
  std::shared_ptr<iface::ao::adapters::detail::Ledger> hostLedger_ =
      std::make_shared<iface::ao::adapters::detail::Ledger>();
};

// One way of running a loop: its name (for the test's name), whether the host's own handlers run
// on what the adapters count as their thread, how to make it, whether one thread runs all its
// adapters' items (so the wait registry counts them as that thread's), or a strand over a pool,
// and whether each one made is a loop of its own (not so on the one global default GLib context).
struct HostLoopCase {
  std::string name;
  bool hostHandlerIsAdaptersThread;
  std::function<std::unique_ptr<HostLoop>()> make;
  bool oneThreadRunsTheItems = hostHandlerIsAdaptersThread;
  bool eachALoopOfItsOwn = true;
};
inline std::string hostLoopName(const ::testing::TestParamInfo<HostLoopCase>& info) { return info.param.name; }
inline void PrintTo(const HostLoopCase& loopCase, std::ostream* out) { *out << loopCase.name; }

// Calls `function` on `activeObject` and returns its result as a wrapper's synchronous call does:
// directly when the calling thread is the active object's, else posted and waited for; nothing
// when that wait ran out (the call would have hung). The wait is a quarter of the usual bound, so
// that a few of them fit in the bound of a test's wait for the thread making them.
template <class F>
std::optional<std::invoke_result_t<F&>> callAsAWrapperDoes(IActiveObject& activeObject, F function) {
  if (activeObject.isCurrentThread()) return function();
  auto result = activeObject.callOnActiveObject(std::move(function));
  if (!waitUntil([&] { return result.is_ready(); }, kWaitBound / 4)) return std::nullopt;
  return result.get();
}

// Shuts an adapter down from a thread of its own, bounded.
inline void shutDown(IActiveObject& adapter) {
  BoundedThread shutdown([&adapter] { adapter.shutdown(); }, "shutdown()");
  EXPECT_TRUE(shutdown.finishWithin());
}

// Runs `body` through `post` and waits until it ended; false when it did not in time.
inline bool ranThrough(const std::function<void(std::function<void()>)>& post, const std::function<void()>& body) {
  Gate done;
  post([&] {
    body();
    done.open();
  });
  return done.wait();
}

#if QEL_TEST_HAVE_ASIO
// An io_context run by `threads` threads, its adapters made with `runBy`; each thread runs it in
// one of the ways asio allows. The adapters are made on its executor, or on one strand over it
// (as its own type or in an any_io_executor); over a strand, a pool's host handlers run on the
// strand too, as the host's own work serialised with the adapters' items.
class AsioHost final : public HostLoop {
 public:
  enum class On { ioContext, strand, strandInAnyIoExecutor };
  enum class Style {
    run,            // run() until the work guard goes
    runOneLoop,     // the host's own loop of run_one()
    pollLoop,       // the host's own loop of poll(), between checks of its own
    runForLoop,     // the host's own loop of run_for()
    pollLoopNamed,  // the host's own loop of poll(), its own work run between two; adapters told the thread
    runOneForLoop,  // the host's own loop of run_one_for()
    pollOneLoop,    // the host's own loop of poll_one(), between checks of its own
    runUntilLoop,   // the host's own loop of run_until()
  };

  AsioHost(int threads, iface::ao::adapters::AsioRunBy runBy, Style style = Style::run, On on = On::ioContext)
      : runBy_(runBy), style_(style), on_(on) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this, style] { run(style); });
  }
  ~AsioHost() override { destroyLoop(); }
  std::shared_ptr<IActiveObject> makeAdapter() override {
    if (style_ == Style::pollLoopNamed) {
      return iface::ao::adapters::makeAsioActiveObject(context_->get_executor(), threads_.front().get_id());
    }
    switch (on_) {
      case On::strand:
        return iface::ao::adapters::makeAsioActiveObject(*strand_, runBy_);
      case On::strandInAnyIoExecutor:
        return iface::ao::adapters::makeAsioActiveObject(asio::any_io_executor(*strand_), runBy_);
      case On::ioContext:
        break;
    }
    return iface::ao::adapters::makeAsioActiveObject(context_->get_executor(), runBy_);
  }
  // Posted to the io_context; in a poll() loop whose adapters are told the thread, run by the host
  // between two poll() calls instead.
  void runHostHandler(std::function<void()> handler) override {
    if (on_ != On::ioContext && runBy_ == iface::ao::adapters::AsioRunBy::threadPool) {
      asio::post(*strand_, std::move(handler));
      return;
    }
    if (style_ != Style::pollLoopNamed) {
      asio::post(*context_, std::move(handler));
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    work_.push_back(std::move(handler));
  }
  // Every pool thread takes one handler at once, and all but the one on `thread` return.
  void occupy(std::thread::id thread, Gate& release) override {
    auto started = std::make_shared<std::atomic<std::size_t>>(0);
    const std::size_t all = threads_.size();
    for (std::size_t i = 0; i < all; ++i) {
      asio::post(*context_, [started, all, thread, &release] {
        ++*started;
        EXPECT_TRUE(waitUntil([&] { return started->load() == all; }));
        if (std::this_thread::get_id() == thread) {
          EXPECT_TRUE(release.wait());
        }
      });
    }
    EXPECT_TRUE(waitUntil([&] { return started->load() == all; })) << "the pool's threads did not all take a handler";
  }
  void destroyLoop() override {
    if (!context_) return;
    quit_.store(true);
    guard_.reset();
    asio::post(*context_, [] {});  // wakes a run_one() that waits
    for (std::thread& thread : threads_) thread.join();
    strand_.reset();
    context_.reset();
  }

 private:
  void run(Style style) {
    switch (style) {
      case Style::run:
        context_->run();
        break;
      case Style::runOneLoop:
        while (!quit_.load()) context_->run_one();
        break;
      case Style::pollLoop:
        while (!quit_.load()) {
          if (context_->poll() == 0) std::this_thread::yield();  // the host's own work would go here
        }
        break;
      case Style::runForLoop:
        while (!quit_.load()) context_->run_for(std::chrono::milliseconds(5));
        break;
      case Style::runOneForLoop:
        while (!quit_.load()) context_->run_one_for(std::chrono::milliseconds(5));
        break;
      case Style::pollOneLoop:
        while (!quit_.load()) {
          if (context_->poll_one() == 0) std::this_thread::yield();  // the host's own work would go here
        }
        break;
      case Style::runUntilLoop:
        while (!quit_.load()) context_->run_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
        break;
      case Style::pollLoopNamed:
        while (!quit_.load()) {
          const bool ran = context_->poll() != 0;
          std::vector<std::function<void()>> work;
          {
            std::lock_guard<std::mutex> lock(mutex_);
            work.swap(work_);
          }
          for (auto& handler : work) handler();
          if (!ran && work.empty()) std::this_thread::yield();
        }
        break;
    }
  }

  iface::ao::adapters::AsioRunBy runBy_;
  Style style_;
  On on_;
  std::atomic<bool> quit_{false};
  std::mutex mutex_;                         // guards work_
  std::vector<std::function<void()>> work_;  // the host's own work, run between two poll() calls
  std::unique_ptr<asio::io_context> context_ = std::make_unique<asio::io_context>();
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_{asio::make_work_guard(*context_)};
  // Destroyed before the io_context, as a strand must not outlive it.
  std::optional<asio::strand<asio::io_context::executor_type>> strand_{asio::make_strand(*context_)};
  std::vector<std::thread> threads_;
};
#endif

#if QEL_TEST_HAVE_GLIB
// One iteration of `context` as g_main_context_iteration(context, TRUE) makes it, step by step.
inline void iterateInSteps(GMainContext* context) {
  gint priority = 0;
  const bool ready = g_main_context_prepare(context, &priority) != FALSE;
  gint timeout = 0;
  std::vector<GPollFD> fds(4);
  gint needed = 0;
  while ((needed = g_main_context_query(context, priority, &timeout, fds.data(), static_cast<gint>(fds.size()))) >
         static_cast<gint>(fds.size())) {
    fds.resize(static_cast<std::size_t>(needed));
  }
  g_poll(fds.data(), static_cast<guint>(needed), ready ? 0 : timeout);
  if (g_main_context_check(context, priority, fds.data(), needed) != FALSE) g_main_context_dispatch(context);
}

// A GMainContext run on a thread of its own, in one of the ways GLib allows.
class GlibHost final : public HostLoop {
 public:
  enum class Style {
    mainLoop,                 // g_main_loop_run, the context not pushed as thread default
    pushedIteration,          // pushed as thread default, iterated by hand
    bareIterationNamed,       // iterated by hand, not pushed; the adapters are told the thread
    bareIterationAfterItem,   // iterated by hand, not pushed; an item of each adapter ran first
    acquiredIteration,        // acquired for good (g_main_context_acquire), iterated by hand, not pushed
    nestedMainLoop,           // a g_main_loop_run nested in a callback of another over the same context
    defaultContext,           // the global default context under g_main_loop_run; adapters made on NULL
    pollingIteration,         // non-blocking iterations by hand, not pushed, between checks of its own
    manualIteration,          // acquired, iterated by hand with prepare, query, poll, check and dispatch
    defaultContextIteration,  // the global default context iterated by hand, not pushed; adapters made on NULL
    invokedOnIteration,  // iterated by hand, not pushed; the host's handlers g_main_context_invoke'd from elsewhere
  };

  // Runs a context of its own, or `context` (which the host then shares with the caller).
  explicit GlibHost(Style style, GMainContext* context = nullptr)
      : style_(style),
        context_(context != nullptr        ? g_main_context_ref(context)
                 : runsTheDefaultContext() ? g_main_context_ref(g_main_context_default())
                                           : g_main_context_new()) {
    if (style_ == Style::mainLoop || style_ == Style::defaultContext) {
      loop_ = g_main_loop_new(context_, FALSE);
      thread_ = std::thread([this] { g_main_loop_run(loop_); });
      // A quit before the loop runs would be lost.
      EXPECT_TRUE(waitUntil([this] { return g_main_loop_is_running(loop_) != FALSE; }));
    } else if (style_ == Style::nestedMainLoop) {
      loop_ = g_main_loop_new(context_, FALSE);
      nested_ = g_main_loop_new(context_, FALSE);
      thread_ = std::thread([this] { g_main_loop_run(loop_); });
      runHostHandler([this] { g_main_loop_run(nested_); });
      EXPECT_TRUE(waitUntil([this] { return g_main_loop_is_running(nested_) != FALSE; }));
    } else {
      thread_ = std::thread([this] { iterate(); });
    }
  }
  ~GlibHost() override { destroyLoop(); }

  std::shared_ptr<IActiveObject> makeAdapter() override {
    using iface::ao::adapters::GlibActiveObject;
    if (style_ == Style::defaultContext) return std::make_shared<GlibActiveObject>(nullptr);
    if (style_ == Style::bareIterationNamed) return std::make_shared<GlibActiveObject>(context_, thread_.get_id());
    if (style_ == Style::pollingIteration || style_ == Style::defaultContextIteration ||
        style_ == Style::invokedOnIteration) {
      // Bare iterations own the context only while they run: the adapter learns its thread from
      // the first iteration that began after it was made, before the host's work after the second.
      auto adapter = std::make_shared<GlibActiveObject>(style_ == Style::defaultContextIteration ? nullptr : context_);
      for (int round = 0; round < 2; ++round) {
        Gate ran;
        runBetweenIterations([&ran] { ran.open(); });
        EXPECT_TRUE(ran.wait());
      }
      return adapter;
    }
    auto adapter = std::make_shared<GlibActiveObject>(context_);
    if (style_ == Style::bareIterationAfterItem) {
      auto ran = std::make_shared<Gate>();
      EXPECT_TRUE(adapter->postFunction([ran] { ran->open(); }));
      EXPECT_TRUE(ran->wait());
    }
    return adapter;
  }
  // Over a GMainLoop the handler is an idle source; iterated by hand, the host runs it between
  // two iterations, outside any dispatch; invoked, it runs where g_main_context_invoke runs it: in
  // the loop's dispatch, or at once on the calling thread, which then holds the context.
  void runHostHandler(std::function<void()> handler) override {
    if (style_ == Style::invokedOnIteration) {
      g_main_context_invoke_full(
          context_, G_PRIORITY_DEFAULT,
          [](gpointer item) -> gboolean {
            (*static_cast<HostItem*>(item))();
            return G_SOURCE_REMOVE;
          },
          new HostItem(hostItem(std::move(handler))), [](gpointer item) { delete static_cast<HostItem*>(item); });
      return;
    }
    if (loop_ != nullptr) {
      GSource* source = g_idle_source_new();
      g_source_set_callback(
          source,
          [](gpointer item) -> gboolean {
            (*static_cast<HostItem*>(item))();
            return G_SOURCE_REMOVE;
          },
          new HostItem(hostItem(std::move(handler))), [](gpointer item) { delete static_cast<HostItem*>(item); });
      g_source_attach(source, context_);
      g_source_unref(source);
      return;
    }
    runBetweenIterations(std::move(handler));
  }
  void destroyLoop() override {
    if (context_ == nullptr) return;
    if (nested_ != nullptr) {
      g_main_loop_quit(nested_);
      g_main_loop_quit(loop_);
    } else if (loop_ != nullptr) {
      g_main_loop_quit(loop_);
    } else {
      quit_.store(true);
      g_main_context_wakeup(context_);
    }
    thread_.join();
    if (nested_ != nullptr) g_main_loop_unref(nested_);
    if (loop_ != nullptr) g_main_loop_unref(loop_);
    if (runsTheDefaultContext()) {  // never freed: only the host's reference goes
      g_main_context_unref(context_);
      context_ = nullptr;
      freed_.store(true);
      return;
    }
    // A source that never fires: the context destroys it, and so tells, when it is itself freed.
    GSource* witness = g_timeout_source_new_seconds(G_MAXUINT);
    g_source_set_callback(
        witness, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, &freed_,
        [](gpointer freed) { static_cast<std::atomic<bool>*>(freed)->store(true); });
    g_source_attach(witness, context_);
    g_source_unref(witness);
    g_main_context_unref(context_);
    context_ = nullptr;
  }
  bool loopIsGone() const override { return freed_.load(); }

 private:
  // Iterated by hand: runs `handler` on the loop's thread between two iterations.
  void runBetweenIterations(std::function<void()> handler) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      work_.push_back(std::move(handler));
    }
    g_main_context_wakeup(context_);
  }
  bool runsTheDefaultContext() const {
    return style_ == Style::defaultContext || style_ == Style::defaultContextIteration;
  }
  void iterate() {
    const bool push = style_ == Style::pushedIteration;
    const bool acquire = style_ == Style::acquiredIteration || style_ == Style::manualIteration;
    if (push) g_main_context_push_thread_default(context_);
    if (acquire) {
      EXPECT_TRUE(g_main_context_acquire(context_));
    }
    while (!quit_.load()) {
      bool dispatched = true;
      if (style_ == Style::pollingIteration) {
        dispatched = g_main_context_iteration(context_, FALSE) != FALSE;
      } else if (style_ == Style::manualIteration) {
        iterateInSteps(context_);
      } else {
        g_main_context_iteration(context_, TRUE);
      }
      std::vector<std::function<void()>> work;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        work.swap(work_);
      }
      for (auto& handler : work) handler();
      if (!dispatched && work.empty()) std::this_thread::yield();  // the host's own checks would go here
    }
    if (acquire) g_main_context_release(context_);
    if (push) g_main_context_pop_thread_default(context_);
  }

  Style style_;
  GMainContext* context_;
  GMainLoop* loop_ = nullptr;
  GMainLoop* nested_ = nullptr;  // run inside a callback of loop_
  std::atomic<bool> quit_{false};
  std::atomic<bool> freed_{false};           // the context was freed
  std::mutex mutex_;                         // guards work_
  std::vector<std::function<void()>> work_;  // the host's own work, run between iterations
  std::thread thread_;
};
#endif

#if QEL_TEST_HAVE_QT
// Queues `handler` as a call to `object`, run on the thread it lives in, handed over in an item of
// the adapters' kind (of a ledger no adapter has), so that ThreadSanitizer sees the hand-over as it
// sees the adapters' (it cannot see through Qt's futexes).
inline void queueOnQtObject(QObject* object, std::function<void()> handler) {
  static const auto ledger = std::make_shared<iface::ao::adapters::detail::Ledger>();
  ledger->admit();
  iface::ao::adapters::detail::LoopItem<std::function<void()>> item(ledger, std::move(handler));
  iface::ao::adapters::detail::HandOver handOver(*ledger);
  QMetaObject::invokeMethod(
      object, [item = std::move(item)]() mutable { item(); }, Qt::QueuedConnection);
}

// A QThread whose run() is a host's own loop of QCoreApplication::processEvents() until `quitting`,
// then opens `left`. (Not QThread::create: its std::future crosses into Qt's library, which a build
// with another standard library than Qt's cannot link.)
class ProcessEventsThread final : public QThread {
 public:
  ProcessEventsThread(const std::atomic<bool>& quitting, Gate& left) : quitting_(quitting), left_(left) {}

 protected:
  void run() override {
    while (!quitting_.load()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    left_.open();
  }

 private:
  const std::atomic<bool>& quitting_;
  Gate& left_;
};

// A QThread running its events in one of the ways Qt allows; each adapter has a context object of
// its own living there, and the host's handlers are queued calls to an object of the host's living
// there too.
class QtHost final : public HostLoop {
 public:
  enum class Style {
    exec,           // QThread::exec, the default run()
    processEvents,  // the host's own loop of QCoreApplication::processEvents in its run()
    nestedExec,     // a QEventLoop::exec nested in a queued call, under QThread::exec
  };

  explicit QtHost(Style style = Style::exec)
      : style_(style),
        thread_(style == Style::processEvents ? new ProcessEventsThread(quitting_, left_) : new QThread) {
    host_->moveToThread(thread_.get());
    thread_->start();
    if (style == Style::nestedExec) {
      Gate nested;
      runHostHandler([&nested] {
        QEventLoop loop;
        queueOnQtObject(&loop, [&nested] { nested.open(); });
        loop.exec();  // until the thread quits: QThread::quit() ends every loop of the thread
      });
      EXPECT_TRUE(nested.wait());
    }
  }
  ~QtHost() override { destroyLoop(); }
  std::shared_ptr<IActiveObject> makeAdapter() override {
    auto* context = new QObject;
    context->moveToThread(thread_.get());
    contexts_.push_back(context);
    return std::make_shared<iface::ao::adapters::QtActiveObject>(context);
  }
  void runHostHandler(std::function<void()> handler) override { queueOnQtObject(host_, std::move(handler)); }
  // Quits the loop, then deletes the objects and the thread (a finished thread's objects may be
  // deleted from any thread).
  void destroyLoop() override {
    if (!thread_) return;
    quitting_.store(true);
    thread_->quit();
    queueOnQtObject(host_, [] {});  // wakes a processEvents() that waits
    if (style_ == Style::processEvents) {
      EXPECT_TRUE(left_.wait());
    }
    thread_->wait();
    for (QObject* context : contexts_) delete context;
    delete host_;
    thread_.reset();
  }

 private:
  Style style_;
  std::atomic<bool> quitting_{false};  // ends the processEvents() loop
  Gate left_;  // the processEvents() loop has ended: a wait ThreadSanitizer sees, unlike QThread::wait()
  std::unique_ptr<QThread> thread_;
  QObject* host_ = new QObject;
  std::vector<QObject*> contexts_;
};
#endif

// Every way of running a loop this build has.
inline std::vector<HostLoopCase> hostLoopCases() {
  std::vector<HostLoopCase> cases;
#if QEL_TEST_HAVE_ASIO
  using iface::ao::adapters::AsioRunBy;
  using AsioStyle = AsioHost::Style;
  const std::pair<const char*, AsioStyle> asioStyles[] = {{"AsioOneThread", AsioStyle::run},
                                                          {"AsioRunOneLoop", AsioStyle::runOneLoop},
                                                          {"AsioPollLoop", AsioStyle::pollLoop},
                                                          {"AsioRunForLoop", AsioStyle::runForLoop},
                                                          {"AsioPollLoopNamed", AsioStyle::pollLoopNamed},
                                                          {"AsioRunOneForLoop", AsioStyle::runOneForLoop},
                                                          {"AsioPollOneLoop", AsioStyle::pollOneLoop},
                                                          {"AsioRunUntilLoop", AsioStyle::runUntilLoop}};
  for (const auto& [name, style] : asioStyles) {
    cases.push_back(
        {name, true, [style = style] { return std::make_unique<AsioHost>(1, AsioRunBy::oneThread, style); }});
  }
  cases.push_back({"AsioThreadPool", false, [] { return std::make_unique<AsioHost>(3, AsioRunBy::threadPool); }});
  using On = AsioHost::On;
  const std::pair<const char*, On> strands[] = {{"Strand", On::strand},
                                                {"StrandInAnyIoExecutor", On::strandInAnyIoExecutor}};
  for (const auto& [name, on] : strands) {
    // One thread runs the io_context, and the adapters are told so.
    cases.push_back({std::string("AsioOneThreadOn") + name, true,
                     [on = on] { return std::make_unique<AsioHost>(1, AsioRunBy::oneThread, AsioStyle::run, on); }});
    // A pool runs it: the strand is the adapters' one thread of execution, not one thread.
    cases.push_back({std::string("AsioThreadPoolOn") + name, true,
                     [on = on] { return std::make_unique<AsioHost>(3, AsioRunBy::threadPool, AsioStyle::run, on); },
                     false});
  }
#endif
#if QEL_TEST_HAVE_GLIB
  using GlibStyle = GlibHost::Style;
  const std::pair<const char*, GlibStyle> glibStyles[] = {
      {"GlibMainLoop", GlibStyle::mainLoop},
      {"GlibPushedIteration", GlibStyle::pushedIteration},
      {"GlibBareIterationNamed", GlibStyle::bareIterationNamed},
      {"GlibBareIterationAfterItem", GlibStyle::bareIterationAfterItem},
      {"GlibAcquiredIteration", GlibStyle::acquiredIteration},
      {"GlibNestedMainLoop", GlibStyle::nestedMainLoop},
      {"GlibPollingIteration", GlibStyle::pollingIteration},
      {"GlibManualIteration", GlibStyle::manualIteration},
      {"GlibInvokedOnIteration", GlibStyle::invokedOnIteration},
  };
  for (const auto& [name, style] : glibStyles) {
    cases.push_back({name, true, [style = style] { return std::make_unique<GlibHost>(style); }});
  }
  // The global default context is run by a thread of the test's only where no QCoreApplication
  // runs it already: Qt's main thread does, on its GLib event dispatcher, unless QT_NO_GLIB is set
  // (LoopMovesTest covers that host: Qt's main thread running a GLib adapter's items).
  if (!QEL_TEST_HAVE_QT || std::getenv("QT_NO_GLIB") != nullptr) {
    cases.push_back({"GlibDefaultContext", true, [] { return std::make_unique<GlibHost>(GlibStyle::defaultContext); },
                     true, false});
    cases.push_back({"GlibDefaultContextIteration", true,
                     [] { return std::make_unique<GlibHost>(GlibStyle::defaultContextIteration); }, true, false});
  }
#endif
#if QEL_TEST_HAVE_QT
  using QtStyle = QtHost::Style;
  const std::pair<const char*, QtStyle> qtStyles[] = {
      {"QtThread", QtStyle::exec}, {"QtProcessEvents", QtStyle::processEvents}, {"QtNestedExec", QtStyle::nestedExec}};
  for (const auto& [name, style] : qtStyles) {
    cases.push_back({name, true, [style = style] { return std::make_unique<QtHost>(style); }});
  }
#endif
  return cases;
}

}  // namespace qel::testing::adapters
