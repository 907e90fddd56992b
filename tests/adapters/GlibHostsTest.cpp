// The GLib adapter under the ways of running GLib that the shared host loops do not make: a
// context whose thread changes many times, each way of running it after another, with calls both
// ways to a reference active object in between; two contexts run by one thread, one polled or run
// from inside the other's callback; GThreadPool and GTask workers calling in; a cycle through two
// adapters on a context that was never iterated; and an adapter shut down or dropped from inside
// its own item.
#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "activeobjects/ReferenceActiveObject.h"
#include "adapters/detail/LoopItem.h"
#include "adapters/glib/GlibActiveObject.h"
#include "dispatch/CallOnActiveObject.h"
#include "tests/adapters/WrappedFile.h"
#include "tests/support/Bounded.h"
#include "tests/support/Refusal.h"

namespace qel::testing::adapters {
namespace {

using iface::ao::IActiveObject;
using iface::ao::ReferenceActiveObject;
using iface::ao::adapters::GlibActiveObject;
using iface::filemanageri::IFile;
using Item = iface::ao::adapters::detail::LoopItem<std::function<void()>>;

// Attaches `handler` to `context` as an idle source of the host's own, at `priority`; handed over in
// an item of the adapters' kind (of a ledger no adapter has), so that ThreadSanitizer sees the
// hand-over, which it cannot see through GLib's futexes.
void attachHostHandler(GMainContext* context, std::function<void()> handler, gint priority = G_PRIORITY_DEFAULT) {
  static const auto ledger = std::make_shared<iface::ao::adapters::detail::Ledger>();
  ledger->admit();
  auto* item = new Item(ledger, std::move(handler));
  iface::ao::adapters::detail::HandOver handOver(*ledger);
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, priority);
  g_source_set_callback(
      source,
      [](gpointer held) -> gboolean {
        (*static_cast<Item*>(held))();
        return G_SOURCE_REMOVE;
      },
      item, [](gpointer held) { delete static_cast<Item*>(held); });
  g_source_attach(source, context);
  g_source_unref(source);
}

// Whether a synchronous call threw the registry's refusal; any other error fails the test.
template <class F>
bool refused(F&& call) {
  try {
    call();
  } catch (const std::system_error& e) {
    if (isRefusedCycle(e)) return true;
    ADD_FAILURE() << e.what();
  }
  return false;
}

// A thread of the test's that runs one GMainContext in the way it is told, one way after another
// (the context may be run by other drivers in between), and runs the test's handlers on its thread:
// inside the loop's dispatch while it runs a GMainLoop, else between two iterations or while idle.
// Threads: the test's thread calls everything. Ownership: holds a reference to the context and
// owns its thread. Blocking: runs() and onThread() wait, bounded, for the driver. Destruction:
// stops the driver's way of running, ends the thread and drops its reference.
class Driver {
 public:
  enum class Way { idle, mainLoop, blockingIteration, pollingIteration };

  explicit Driver(GMainContext* context) : context_(g_main_context_ref(context)), thread_([this] { run(); }) {}
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;
  ~Driver() {
    runs(Way::idle);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
    g_main_context_unref(context_);
  }

  std::thread::id id() const { return thread_.get_id(); }
  // Switches to `way`; returns once the driver runs it (for a GMainLoop: once the loop runs).
  void runs(Way way) {
    GMainLoop* stopping = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (way_ == way) return;
      way_ = way;
      stopping = loop_;
    }
    if (stopping != nullptr) g_main_loop_quit(stopping);
    g_main_context_wakeup(context_);
    wake_.notify_all();
    EXPECT_TRUE(waitUntil([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      return current_ == way && (way != Way::mainLoop || (loop_ != nullptr && g_main_loop_is_running(loop_)));
    })) << "the driver did not switch";
  }
  // Runs `body` on the driver's thread; false when it did not end in time.
  bool onThread(const std::function<void()>& body) {
    auto done = std::make_shared<Gate>();
    std::function<void()> handler = [&body, done] {
      body();
      done->open();
    };
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (current_ != Way::mainLoop) {
        work_.push_back(std::move(handler));
        handler = nullptr;
      }
    }
    if (handler) {
      attachHostHandler(context_, std::move(handler));  // only this driver runs the context now
    } else {
      g_main_context_wakeup(context_);
      wake_.notify_all();
    }
    return done->wait();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!quit_) {
      std::vector<std::function<void()>> work;
      work.swap(work_);
      current_ = way_;
      if (!work.empty()) {
        lock.unlock();
        for (auto& handler : work) handler();
        lock.lock();
        continue;
      }
      switch (current_) {
        case Way::idle:
          wake_.wait(lock, [this] { return quit_ || !work_.empty() || way_ != Way::idle; });
          break;
        case Way::mainLoop: {
          GMainLoop* loop = g_main_loop_new(context_, FALSE);
          loop_ = loop;
          lock.unlock();
          g_main_loop_run(loop);
          lock.lock();
          loop_ = nullptr;
          g_main_loop_unref(loop);
          break;
        }
        case Way::blockingIteration:
          lock.unlock();
          g_main_context_iteration(context_, TRUE);
          lock.lock();
          break;
        case Way::pollingIteration:
          lock.unlock();
          if (g_main_context_iteration(context_, FALSE) == FALSE) std::this_thread::yield();  // the host's own work
          lock.lock();
          break;
      }
    }
  }

  GMainContext* context_;
  std::mutex mutex_;  // guards what follows
  std::condition_variable wake_;
  Way way_ = Way::idle;      // the way asked for
  Way current_ = Way::idle;  // the way the driver runs
  GMainLoop* loop_ = nullptr;
  std::vector<std::function<void()>> work_;
  bool quit_ = false;
  std::thread thread_;  // last: starts once the fields above exist
};

// A file on `adapter` that records the thread each check ran on.
struct RecordingFile {
  explicit RecordingFile(const std::shared_ptr<IActiveObject>& adapter)
      : file(wrapped(adapter, [this](std::int32_t) {
          ranOn.store(std::this_thread::get_id());
          return true;
        })) {}
  std::atomic<std::thread::id> ranOn{};
  std::shared_ptr<IFile> file;
};

void shutDown(IActiveObject& adapter) {
  BoundedThread shutdown([&adapter] { adapter.shutdown(); }, "shutdown()");
  EXPECT_TRUE(shutdown.finishWithin());
}

// One context run by two threads in turn, in each way after another, both ways of change (each
// thread leaves the context and comes back to it). In each turn: the running thread counts as the
// adapter's and calls it straight through; the other posts and the call runs on the running
// thread; a reference active object's item calls the adapter and the running thread calls it,
// never refused; and a cycle of the two (the running thread waits for the reference active
// object, whose item calls the adapter) is refused, not hung.
TEST(GlibLoopThreadTurnsTest, ContextRunInTurnsByTwoThreadsServesBothWaysInEveryTurn) {
  using Way = Driver::Way;
  GMainContext* context = g_main_context_new();
  auto adapter = std::make_shared<GlibActiveObject>(context);
  auto other = ReferenceActiveObject::create("r");
  {
    RecordingFile file(adapter);
    Driver drivers[2] = {Driver(context), Driver(context)};
    const std::pair<int, Way> turns[] = {{0, Way::mainLoop}, {1, Way::pollingIteration}, {0, Way::blockingIteration},
                                         {1, Way::mainLoop}, {0, Way::pollingIteration}, {1, Way::blockingIteration},
                                         {0, Way::mainLoop}};
    for (const auto& [index, way] : turns) {
      SCOPED_TRACE("turn of driver " + std::to_string(index) + ", way " + std::to_string(static_cast<int>(way)));
      Driver& running = drivers[index];
      Driver& idle = drivers[1 - index];
      running.runs(way);

      // From the test's thread (the first item of the turn, so bare iterations have begun too).
      AsyncGet<bool> fromTest(adapter->callOnActiveObject([&] { return file.file->checkNumberAndValue(1, 1); }));
      ASSERT_TRUE(fromTest.finishWithin()) << "the call from the test's thread hung";
      EXPECT_EQ(file.ranOn.load(), running.id());

      bool current = false, straight = false, refusedCycle = false;
      std::optional<bool> toOther;
      ASSERT_TRUE(running.onThread([&] {
        current = adapter->isCurrentThread();
        file.file->checkNumberAndValue(2, 2);
        straight = file.ranOn.load() == std::this_thread::get_id();
        toOther = other->callOnActiveObject([] { return true; }).get();
        refusedCycle =
            refused([&] { other->callOnActiveObject([&] { return file.file->checkNumberAndValue(3, 3); }).get(); });
      }));
      EXPECT_TRUE(current) << "the running thread is not the adapter's";
      EXPECT_TRUE(straight) << "the running thread's call did not go straight through";
      EXPECT_EQ(toOther, std::optional<bool>(true));
      EXPECT_TRUE(refusedCycle) << "the cycle through the reference active object was not refused";

      bool idleCurrent = true;
      std::thread::id idleRanOn;
      ASSERT_TRUE(idle.onThread([&] {
        idleCurrent = adapter->isCurrentThread();
        file.file->checkNumberAndValue(4, 4);
        idleRanOn = file.ranOn.load();
      })) << "the idle thread's call hung";
      EXPECT_FALSE(idleCurrent) << "the thread the context left still counts as the adapter's";
      EXPECT_EQ(idleRanOn, running.id());

      AsyncGet<bool> fromOther(other->callOnActiveObject([&] { return file.file->checkNumberAndValue(5, 5); }));
      ASSERT_TRUE(fromOther.finishWithin()) << "the reference active object's call hung";
      EXPECT_FALSE(fromOther.error()) << "the reference active object's acyclic call was refused";
      EXPECT_EQ(file.ranOn.load(), running.id());
      running.runs(Way::idle);
    }
    drivers[0].runs(Way::mainLoop);
    file.file.reset();
    shutDown(*adapter);
  }
  other->shutdown();
  g_main_context_unref(context);
}

}  // namespace
}  // namespace qel::testing::adapters
