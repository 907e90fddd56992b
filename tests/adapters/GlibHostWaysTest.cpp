// The GLib adapter under the ways a host runs GLib that take the adapter's own view of its thread
// to its edges: a context stepped by hand without being acquired (polled by nobody GLib knows of),
// another thread taking a bare-iterated context between two iterations, a busier host source, the
// global default context run by the process's main thread without being pushed, a GApplication,
// nested loops inside an item and inside a host source's callback, host work from a timeout source
// and from g_main_context_invoke. Its own main: no QCoreApplication takes the default context.
#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "activeobjects/ReferenceActiveObject.h"
#include "adapters/glib/GlibActiveObject.h"
#include "dispatch/CallOnActiveObject.h"
#include "tests/adapters/HostLoops.h"
#include "tests/adapters/WrappedFile.h"
#include "tests/support/Bounded.h"
#include "tests/support/Refusal.h"

namespace qel::testing::adapters {
namespace {

using iface::ao::IActiveObject;
using iface::ao::ReferenceActiveObject;
using iface::ao::adapters::GlibActiveObject;

// A thread that steps `context` by hand (prepare, query, poll, check, dispatch) without acquiring
// it, on a context made without G_MAIN_CONTEXT_FLAGS_OWNERLESS_POLLING; queried() counts the polls
// it has begun (each after the query that fixed what it waits for).
class BareStepper {
 public:
  explicit BareStepper(GMainContext* context) : context_(context), thread_([this] { run(); }) {}
  BareStepper(const BareStepper&) = delete;
  BareStepper& operator=(const BareStepper&) = delete;
  ~BareStepper() {
    quit_.store(true);
    g_main_context_wakeup(context_);
    thread_.join();
  }
  int queried() const { return queried_.load(); }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  void run() {
    std::vector<GPollFD> fds(8);
    while (!quit_.load()) {
      gint priority = 0;
      const bool ready = g_main_context_prepare(context_, &priority) != FALSE;
      gint timeout = 0;
      gint needed = 0;
      while ((needed = g_main_context_query(context_, priority, &timeout, fds.data(), static_cast<gint>(fds.size()))) >
             static_cast<gint>(fds.size())) {
        fds.resize(static_cast<std::size_t>(needed));
      }
      ++queried_;
      g_poll(fds.data(), static_cast<guint>(needed), ready ? 0 : timeout);
      if (g_main_context_check(context_, priority, fds.data(), needed) != FALSE) g_main_context_dispatch(context_);
    }
  }

  GMainContext* context_;
  std::atomic<bool> quit_{false};
  std::atomic<int> queried_{0};
  std::thread thread_;
};

// Stepped by hand without being acquired, on a context made without the ownerless-polling flag:
// an item posted from another thread while the stepper polls (with no timeout: nothing else is
// attached) still wakes it and runs there, every time.
TEST(GlibOwnerlessPollingTest, ItemPostedWhileABareStepperPollsWakesIt) {
  GMainContext* context = g_main_context_new();
  auto adapter = std::make_shared<GlibActiveObject>(context);
  {
    BareStepper stepper(context);
    int polling = 0;  // the poll that ran the last item
    for (int round = 0; round < 3; ++round) {
      ASSERT_TRUE(waitUntil([&] { return stepper.queried() > polling; }));  // polls what it queried after
      polling = stepper.queried();
      const std::optional<std::thread::id> ranOn =
          callAsAWrapperDoes(*adapter, [] { return std::this_thread::get_id(); });
      ASSERT_TRUE(ranOn.has_value()) << "round " << round << ": the item did not wake the stepper";
      EXPECT_EQ(*ranOn, stepper.id());
    }
    shutDown(*adapter);
  }
  g_main_context_unref(context);
}

// Iterated by hand without being acquired, a context is nobody's between two iterations. In each
// round its thread iterates it once, then asks the adapter again and again there (each time true:
// no other thread iterates it), while another thread of the host's takes the context and gives it
// back: every one of its g_main_context_acquire succeeds, as it does without the adapter.
TEST(GlibBareContextTakenTest, AskingBetweenIterationsNeverFailsAnotherThreadsAcquire) {
  constexpr int kRounds = 300;
  constexpr int kTries = 200;
  GMainContext* context = g_main_context_new();
  auto adapter = std::make_shared<GlibActiveObject>(context);
  std::atomic<int> answeredFalse{0}, acquireFailed{0};
  std::atomic<int> asking{-1}, taken{-1};  // the round whose asking has begun, whose taking has ended
  {
    BoundedThread loop(
        [&] {
          for (int round = 0; round < kRounds; ++round) {
            g_main_context_iteration(context, FALSE);  // the adapter learns its thread here
            asking.store(round);
            for (int i = 0; i < kTries; ++i) {
              if (!adapter->isCurrentThread()) ++answeredFalse;
            }
            while (taken.load() < round) std::this_thread::yield();
          }
        },
        "the loop's thread");
    BoundedThread taker(
        [&] {
          for (int round = 0; round < kRounds; ++round) {
            while (asking.load() < round) std::this_thread::yield();
            for (int i = 0; i < kTries; ++i) {
              if (g_main_context_acquire(context) == FALSE) {
                ++acquireFailed;
              } else {
                g_main_context_release(context);
              }
            }
            taken.store(round);
          }
        },
        "the thread taking the context");
    EXPECT_TRUE(loop.finishWithin());
    EXPECT_TRUE(taker.finishWithin());
  }
  EXPECT_EQ(acquireFailed.load(), 0) << "the adapter held the context when the host's thread took it";
  EXPECT_EQ(answeredFalse.load(), 0) << "the loop's thread stopped counting as the adapter's";
  shutDown(*adapter);
  g_main_context_unref(context);
}

}  // namespace
}  // namespace qel::testing::adapters

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
