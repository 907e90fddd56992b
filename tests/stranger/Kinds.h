// The kinds of active object a stranger's host gives the broker, each behind one interface, so that
// every acceptance scenario runs on every kind: the library's reference active object, a host's own
// active object over one std::thread and a queue, two of those sharing one thread, a host's strand
// over a small pool, and the adapters over asio, GLib and Qt run in the ways a host runs them.
//
// Header-only. What is here:
// - Loop: one thread (or strand) of the host's with the active objects made on it.
// - QueueThread, QueueActiveObject: the host's own thread and queue, and an active object over it
//   that tells the wait registry nothing (isCurrentThread compares thread ids).
// - Pool, StrandActiveObject: the host's own strand over a pool of threads.
// - Kind, kindName, makeLoop: every kind this build has.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "activeobjects/ReferenceActiveObject.h"
#include "external/IActiveObject.h"
#include "tests/adapters/HostLoops.h"
#include "tests/support/Bounded.h"

namespace qel::testing::stranger {

using iface::ao::IAction;
using iface::ao::IActiveObject;

// Runs `handler` through `post` and waits for it; ends the binary when it did not run within the
// bound, since it refers to the caller's locals and a thread stuck for good cannot be abandoned.
inline void runThrough(const std::function<void(std::function<void()>)>& post, const std::function<void()>& handler,
                       const char* what) {
  auto done = std::make_shared<Gate>();
  post([done, &handler] {
    handler();
    done->open();
  });
  if (done->wait()) return;
  std::fprintf(stderr, "%s did not finish within %lld s: a hang; aborting\n", what,
               static_cast<long long>(kWaitBound.count()));
  std::abort();
}

// One thread (or strand) of the host's and the active objects made on it.
// Threads: made, used and destroyed on the test's thread; runHostHandler() and onLoopThread() from
// any thread. Ownership: the loop holds the active objects it made until letGo(); the test holds
// its own references. Destruction: destroyLoop(), which shuts down from outside every active
// object of the loop still alive, lets them finish what they accepted, and ends the loop.
class Loop {
 public:
  virtual ~Loop() = default;
  // An active object on this loop: a new one on each call for a kind where several share the
  // loop's thread, else the loop's one active object.
  virtual std::shared_ptr<IActiveObject> makeActiveObject() = 0;
  // Whether makeActiveObject() makes a new active object (sharing the thread) on each call.
  virtual bool sharesTheThread() const = 0;
  // Runs `handler` on the loop's thread as the host's own work, not through the library.
  virtual void runHostHandler(std::function<void()> handler) = 0;
  // True on the loop's thread (for a strand: inside one of its items).
  virtual bool onLoopThread() const = 0;
  // Drops the loop's own references to its active objects: the test's are then the host's last.
  virtual void letGo() = 0;
  virtual void destroyLoop() = 0;

  // Runs `handler` on the loop's thread and waits for it.
  void runOn(const std::function<void()>& handler) {
    runThrough([this](std::function<void()> posted) { runHostHandler(std::move(posted)); }, handler, "a host handler");
  }
};

// Shuts `activeObject` down from a thread of its own, bounded.
inline void shutDownFromOutside(IActiveObject& activeObject) {
  BoundedThread shutdown([&activeObject] { activeObject.shutdown(); }, "shutdown()");
  EXPECT_TRUE(shutdown.finishWithin());
}

// ---------------------------------------------------------------------------------------------
// The host's own thread and queue: one std::thread runs what is posted, in order, until stopped;
// what is queued when it is stopped still runs.
// Threads: every operation from any thread. Destruction: stops the thread and joins it, or on its
// own thread lets it finish on its own (the queue is shared with the thread).
class QueueThread {
 public:
  QueueThread() : state_(std::make_shared<State>()), thread_([state = state_] { state->run(); }) {
    id_ = thread_.get_id();
  }
  ~QueueThread() {
    state_->stop();
    if (isCurrent()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  QueueThread(const QueueThread&) = delete;
  QueueThread& operator=(const QueueThread&) = delete;

  bool post(std::function<void()> item) { return state_->push(std::move(item)); }
  std::size_t queued() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->items.size();
  }
  bool isCurrent() const { return std::this_thread::get_id() == id_; }
  std::thread::id id() const { return id_; }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> items;  // guarded by mutex
    bool stopping = false;                    // guarded by mutex

    bool push(std::function<void()> item) {
      std::lock_guard<std::mutex> lock(mutex);
      if (stopping) return false;
      items.push_back(std::move(item));
      wake.notify_one();
      return true;
    }
    void stop() {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
      wake.notify_one();
    }
    void run() {
      for (;;) {
        std::function<void()> item;
        {
          std::unique_lock<std::mutex> lock(mutex);
          wake.wait(lock, [this] { return stopping || !items.empty(); });
          if (items.empty()) return;
          item = std::move(items.front());
          items.pop_front();
        }
        try {
          item();
        } catch (...) {
        }
        item = nullptr;  // destroyed here, on the thread, before the next one is taken
      }
    }
  };

  std::shared_ptr<State> state_;
  std::thread thread_;
  std::thread::id id_;  // written once, in the constructor
};

// A host's own active object over a QueueThread it may share with others; it tells the wait
// registry nothing. shutdown() stops accepting work and, off its thread, waits until what it
// accepted before has run.
// Threads: as IActiveObject. Ownership: shares the thread. Destruction: nothing; its items still
// queued run.
class QueueActiveObject final : public IActiveObject {
 public:
  explicit QueueActiveObject(std::shared_ptr<QueueThread> thread) : thread_(std::move(thread)) {}

  void start() override {}
  void shutdown() override {
    accepting_.store(false);
    if (thread_->isCurrent()) return;
    auto drained = std::make_shared<Gate>();
    if (thread_->post([drained] { drained->open(); })) {
      EXPECT_TRUE(drained->wait()) << "the host's queue did not drain";
    }
  }
  void postAction(std::shared_ptr<IAction> action) override {
    if (!accepting_.load() || !thread_->post([action = std::move(action)] { action->execute(); })) {
      throw std::runtime_error("the host's active object is shut down");
    }
  }
  std::size_t queuedItems() const override { return thread_->queued(); }
  bool postFunction(const std::function<void()>& function) noexcept override {
    try {
      return accepting_.load() && thread_->post(function);
    } catch (...) {
      return false;
    }
  }
  bool isCurrentThread() const override { return thread_->isCurrent(); }

 private:
  std::shared_ptr<QueueThread> thread_;
  std::atomic<bool> accepting_{true};
};

// ---------------------------------------------------------------------------------------------
// A pool of threads taking items off one queue, whichever is free first.
// Threads: post() from any thread. Destruction: runs what is queued, then ends and joins the
// threads; must not happen on one of them.
class Pool {
 public:
  explicit Pool(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  }
  ~Pool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void post(std::function<void()> item) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(item));
    }
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::function<void()> item = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      item();
      item = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;  // guarded by mutex_
  bool stopping_ = false;                    // guarded by mutex_
  std::vector<std::thread> threads_;
};

// A host's own strand over a Pool: its items never overlap, whichever pool thread is free runs
// the next. isCurrentThread() is true on a pool thread while it runs one of the strand's items.
// shutdown() as QueueActiveObject's.
// Threads: as IActiveObject. Ownership: refers to the pool, which outlives the strand's state
// (held by its scheduled turns). Destruction: its items still queued run.
class StrandActiveObject final : public IActiveObject {
 public:
  struct State {
    explicit State(Pool& threads) : pool(threads) {}
    Pool& pool;
    std::mutex mutex;
    std::deque<std::function<void()>> items;  // guarded by mutex
    bool scheduled = false;                   // guarded by mutex: a turn is queued or runs
    std::atomic<bool> accepting{true};
  };

  explicit StrandActiveObject(Pool& pool) : state_(std::make_shared<State>(pool)) {}

  // The strand whose item the calling thread runs, or nullptr.
  static const State*& current() {
    static thread_local const State* running = nullptr;
    return running;
  }
  const State* key() const { return state_.get(); }
  std::weak_ptr<State> state() const { return state_; }

  void start() override {}
  void shutdown() override {
    state_->accepting.store(false);
    if (isCurrentThread()) return;
    auto drained = std::make_shared<Gate>();
    push([drained] { drained->open(); });
    EXPECT_TRUE(drained->wait()) << "the strand did not drain";
  }
  void postAction(std::shared_ptr<IAction> action) override {
    if (!state_->accepting.load()) throw std::runtime_error("the host's strand is shut down");
    push([action = std::move(action)] { action->execute(); });
  }
  std::size_t queuedItems() const override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->items.size();
  }
  bool postFunction(const std::function<void()>& function) noexcept override {
    try {
      if (!state_->accepting.load()) return false;
      push(function);
      return true;
    } catch (...) {
      return false;
    }
  }
  bool isCurrentThread() const override { return current() == state_.get(); }

 private:
  void push(std::function<void()> item) {
    bool schedule = false;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->items.push_back(std::move(item));
      schedule = !std::exchange(state_->scheduled, true);
    }
    if (schedule) scheduleTurn(state_);
  }
  static void scheduleTurn(const std::shared_ptr<State>& state) {
    state->pool.post([state] {
      std::function<void()> item;
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        item = std::move(state->items.front());
        state->items.pop_front();
      }
      const State* outer = std::exchange(current(), state.get());
      try {
        item();
      } catch (...) {
      }
      item = nullptr;
      current() = outer;
      bool more = false;
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        more = !state->items.empty();
        state->scheduled = more;
      }
      if (more) scheduleTurn(state);
    });
  }

  std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------------------------
// The loops of each kind.

// Shuts down from outside each of `made` still alive, as the host does at its end.
inline void shutDownAlive(const std::vector<std::weak_ptr<IActiveObject>>& made) {
  for (const auto& weak : made) {
    if (auto alive = weak.lock()) shutDownFromOutside(*alive);
  }
}

// The thread id `loop` runs its host handlers on.
inline std::thread::id loopThreadOf(Loop& loop) {
  std::thread::id id;
  loop.runOn([&id] { id = std::this_thread::get_id(); });
  return id;
}

// The library's reference active object: one per loop.
class ReferenceLoop final : public Loop {
 public:
  ReferenceLoop() : held_(iface::ao::ReferenceActiveObject::create("stranger")), made_(held_) {
    id_ = loopThreadOf(*this);
  }
  ~ReferenceLoop() override { destroyLoop(); }
  std::shared_ptr<IActiveObject> makeActiveObject() override { return made_.lock(); }
  bool sharesTheThread() const override { return false; }
  void runHostHandler(std::function<void()> handler) override {
    auto activeObject = made_.lock();
    ASSERT_TRUE(activeObject && activeObject->postFunction(handler)) << "the reference active object refused";
  }
  bool onLoopThread() const override { return std::this_thread::get_id() == id_; }
  void letGo() override { held_.reset(); }
  void destroyLoop() override {
    shutDownAlive({made_});
    held_.reset();
  }

 private:
  std::shared_ptr<IActiveObject> held_;
  std::weak_ptr<IActiveObject> made_;
  std::thread::id id_;
};

// QueueActiveObjects over one QueueThread: one per loop, or a new one on each call (`shared`).
class QueueLoop final : public Loop {
 public:
  explicit QueueLoop(bool shared) : shared_(shared) {}
  ~QueueLoop() override { destroyLoop(); }
  std::shared_ptr<IActiveObject> makeActiveObject() override {
    if (!shared_ && !made_.empty()) return made_.front().lock();
    auto made = std::make_shared<QueueActiveObject>(thread_);
    made_.push_back(made);
    held_.push_back(made);
    return made;
  }
  bool sharesTheThread() const override { return shared_; }
  void runHostHandler(std::function<void()> handler) override {
    ASSERT_TRUE(thread_->post(std::move(handler))) << "the host's thread is stopped";
  }
  // By the thread's id, which stays: a release may still run there after destroyLoop() let go.
  bool onLoopThread() const override { return std::this_thread::get_id() == threadId_; }
  void letGo() override { held_.clear(); }
  void destroyLoop() override {
    if (!thread_) return;
    shutDownAlive(made_);
    held_.clear();
    thread_.reset();  // active objects still alive keep the thread
  }

 private:
  const bool shared_;
  std::shared_ptr<QueueThread> thread_ = std::make_shared<QueueThread>();
  const std::thread::id threadId_ = thread_->id();
  std::vector<std::weak_ptr<IActiveObject>> made_;
  std::vector<std::shared_ptr<IActiveObject>> held_;
};

// One StrandActiveObject over a pool of three threads.
class StrandLoop final : public Loop {
 public:
  StrandLoop()
      : pool_(std::make_unique<Pool>(3)),
        held_(std::make_shared<StrandActiveObject>(*pool_)),
        made_(held_),
        key_(held_->key()),
        state_(held_->state()) {}
  ~StrandLoop() override { destroyLoop(); }
  std::shared_ptr<IActiveObject> makeActiveObject() override { return made_.lock(); }
  bool sharesTheThread() const override { return false; }
  // The host's own item on its strand.
  void runHostHandler(std::function<void()> handler) override {
    auto strand = made_.lock();
    ASSERT_TRUE(strand && strand->postFunction(handler)) << "the strand refused";
  }
  bool onLoopThread() const override { return StrandActiveObject::current() == key_; }
  void letGo() override { held_.reset(); }
  void destroyLoop() override {
    if (!pool_) return;
    shutDownAlive({made_});
    held_.reset();
    // The pool must outlive the strand's state, which its last turn may still hold.
    if (waitUntil([this] { return state_.expired(); })) {
      pool_.reset();
    } else {
      ADD_FAILURE() << "the strand is still alive at the loop's end; its pool is left running";
      static_cast<void>(pool_.release());
    }
  }

 private:
  std::unique_ptr<Pool> pool_;
  std::shared_ptr<StrandActiveObject> held_;
  std::weak_ptr<StrandActiveObject> made_;
  const StrandActiveObject::State* key_;
  std::weak_ptr<StrandActiveObject::State> state_;
};

#if QEL_TEST_HAVE_ASIO
// An io_context run by one thread of its own, in one of three ways, its adapters made with
// AsioRunBy::oneThread or told that thread (the named-thread constructor). The host's handlers
// are posted to the io_context; in its own poll() loop, they run between two poll() calls instead,
// where only an adapter told the thread can tell it is the loop's (so with AsioRunBy::oneThread
// they are posted, and run inside poll()).
class AsioLoop final : public adapters::HostLoop {
 public:
  enum class Style { run, runOneLoop, pollLoop };
  AsioLoop(Style style, bool named) : style_(style), named_(named), thread_([this] { run(); }) {}
  ~AsioLoop() override { destroyLoop(); }
  std::shared_ptr<IActiveObject> makeAdapter() override {
    if (named_) return iface::ao::adapters::makeAsioActiveObject(context_->get_executor(), thread_.get_id());
    return iface::ao::adapters::makeAsioActiveObject(context_->get_executor(),
                                                     iface::ao::adapters::AsioRunBy::oneThread);
  }
  void runHostHandler(std::function<void()> handler) override {
    if (style_ != Style::pollLoop || !named_) {
      asio::post(*context_, std::move(handler));
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    work_.push_back(std::move(handler));
  }
  void destroyLoop() override {
    if (!context_) return;
    quit_.store(true);
    guard_.reset();
    asio::post(*context_, [] {});  // wakes a run_one() that waits
    thread_.join();
    context_.reset();
  }

 private:
  void run() {
    switch (style_) {
      case Style::run:
        context_->run();
        break;
      case Style::runOneLoop:
        while (!quit_.load()) context_->run_one();
        break;
      case Style::pollLoop:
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

  const Style style_;
  const bool named_;
  std::atomic<bool> quit_{false};
  std::mutex mutex_;                         // guards work_
  std::vector<std::function<void()>> work_;  // the host's own work, run between two poll() calls
  std::unique_ptr<asio::io_context> context_ = std::make_unique<asio::io_context>();
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_{asio::make_work_guard(*context_)};
  std::thread thread_;  // last: runs once the fields above exist
};
#endif

#if QEL_TEST_HAVE_GLIB
// A GMainContext pushed as the thread default of a thread of its own and run by g_main_loop_run
// there, as a GLib application's worker thread runs it.
class GlibPushedMainLoop final : public adapters::HostLoop {
 public:
  GlibPushedMainLoop() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    EXPECT_TRUE(waitUntil([this] { return g_main_loop_is_running(loop_) != FALSE; }));
  }
  ~GlibPushedMainLoop() override { destroyLoop(); }
  std::shared_ptr<IActiveObject> makeAdapter() override {
    return std::make_shared<iface::ao::adapters::GlibActiveObject>(context_);
  }
  void runHostHandler(std::function<void()> handler) override {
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
  }
  void destroyLoop() override {
    if (context_ == nullptr) return;
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    context_ = nullptr;
  }

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};
#endif

// An adapter's loop of tests/adapters/HostLoops.h (or the one above), its adapters made on it.
class AdapterLoop final : public Loop {
 public:
  explicit AdapterLoop(std::unique_ptr<adapters::HostLoop> host) : host_(std::move(host)) { id_ = loopThreadOf(*this); }
  ~AdapterLoop() override { destroyLoop(); }
  std::shared_ptr<IActiveObject> makeActiveObject() override {
    auto made = host_->makeAdapter();
    made_.push_back(made);
    held_.push_back(made);
    return made;
  }
  bool sharesTheThread() const override { return true; }
  void runHostHandler(std::function<void()> handler) override { host_->runHostHandler(std::move(handler)); }
  bool onLoopThread() const override { return std::this_thread::get_id() == id_; }
  void letGo() override { held_.clear(); }
  void destroyLoop() override {
    if (!host_) return;
    shutDownAlive(made_);
    held_.clear();
    host_->destroyLoop();
    host_.reset();
  }

 private:
  std::unique_ptr<adapters::HostLoop> host_;
  std::vector<std::weak_ptr<IActiveObject>> made_;
  std::vector<std::shared_ptr<IActiveObject>> held_;
  std::thread::id id_;
};

// ---------------------------------------------------------------------------------------------
// Every kind this build has.
enum class Kind {
  reference,              // ReferenceActiveObject
  hostThread,             // QueueActiveObject alone on its QueueThread
  sharedThread,           // several QueueActiveObjects on one QueueThread
  hostStrand,             // StrandActiveObject over a pool of three
  asioRun,                // AsioRunBy::oneThread, the io_context's run()
  asioRunOneLoop,         // AsioRunBy::oneThread, the host's loop of run_one()
  asioPollLoop,           // AsioRunBy::oneThread, the host's loop of poll()
  asioRunNamed,           // the named thread, the io_context's run()
  asioRunOneLoopNamed,    // the named thread, the host's loop of run_one()
  asioPollLoopNamed,      // the named thread, the host's loop of poll() with its work between
  glibPushedMainLoop,     // g_main_loop_run on a context pushed as thread default
  glibMainLoop,           // g_main_loop_run, the context not pushed
  glibBlockingIteration,  // the host's loop of g_main_context_iteration(context, TRUE), not pushed
  glibPollingIteration,   // the host's loop of g_main_context_iteration(context, FALSE), not pushed
  qtThread,               // a QThread's exec(), the adapter on a QObject living there
};

inline const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::reference:
      return "Reference";
    case Kind::hostThread:
      return "HostThread";
    case Kind::sharedThread:
      return "SharedThread";
    case Kind::hostStrand:
      return "HostStrand";
    case Kind::asioRun:
      return "AsioRun";
    case Kind::asioRunOneLoop:
      return "AsioRunOneLoop";
    case Kind::asioPollLoop:
      return "AsioPollLoop";
    case Kind::asioRunNamed:
      return "AsioRunNamed";
    case Kind::asioRunOneLoopNamed:
      return "AsioRunOneLoopNamed";
    case Kind::asioPollLoopNamed:
      return "AsioPollLoopNamed";
    case Kind::glibPushedMainLoop:
      return "GlibPushedMainLoop";
    case Kind::glibMainLoop:
      return "GlibMainLoop";
    case Kind::glibBlockingIteration:
      return "GlibBlockingIteration";
    case Kind::glibPollingIteration:
      return "GlibPollingIteration";
    case Kind::qtThread:
      return "QtThread";
  }
  return "?";
}

inline std::unique_ptr<Loop> makeLoop(Kind kind) {
  switch (kind) {
    case Kind::reference:
      return std::make_unique<ReferenceLoop>();
    case Kind::hostThread:
      return std::make_unique<QueueLoop>(false);
    case Kind::sharedThread:
      return std::make_unique<QueueLoop>(true);
    case Kind::hostStrand:
      return std::make_unique<StrandLoop>();
#if QEL_TEST_HAVE_ASIO
    case Kind::asioRun:
    case Kind::asioRunOneLoop:
    case Kind::asioPollLoop:
    case Kind::asioRunNamed:
    case Kind::asioRunOneLoopNamed:
    case Kind::asioPollLoopNamed: {
      using Style = AsioLoop::Style;
      const Style style = kind == Kind::asioRun || kind == Kind::asioRunNamed                 ? Style::run
                          : kind == Kind::asioRunOneLoop || kind == Kind::asioRunOneLoopNamed ? Style::runOneLoop
                                                                                              : Style::pollLoop;
      const bool named =
          kind == Kind::asioRunNamed || kind == Kind::asioRunOneLoopNamed || kind == Kind::asioPollLoopNamed;
      return std::make_unique<AdapterLoop>(std::make_unique<AsioLoop>(style, named));
    }
#endif
#if QEL_TEST_HAVE_GLIB
    case Kind::glibPushedMainLoop:
      return std::make_unique<AdapterLoop>(std::make_unique<GlibPushedMainLoop>());
    case Kind::glibMainLoop:
      return std::make_unique<AdapterLoop>(std::make_unique<adapters::GlibHost>(adapters::GlibHost::Style::mainLoop));
    case Kind::glibBlockingIteration:
      return std::make_unique<AdapterLoop>(
          std::make_unique<adapters::GlibHost>(adapters::GlibHost::Style::bareIterationAfterItem));
    case Kind::glibPollingIteration:
      return std::make_unique<AdapterLoop>(
          std::make_unique<adapters::GlibHost>(adapters::GlibHost::Style::pollingIteration));
#endif
#if QEL_TEST_HAVE_QT
    case Kind::qtThread:
      return std::make_unique<AdapterLoop>(std::make_unique<adapters::QtHost>(adapters::QtHost::Style::exec));
#endif
    default:
      break;
  }
  ADD_FAILURE() << kindName(kind) << " is not in this build";
  return nullptr;
}

// The typed matrix's parameter: one kind.
template <Kind K>
struct KindOf {
  static constexpr Kind kind = K;
};

}  // namespace qel::testing::stranger
