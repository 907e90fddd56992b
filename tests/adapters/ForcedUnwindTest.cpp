// An item that ends its loop's thread (pthread_exit, or a cancellation it acts on) unwinds that
// thread through the adapter, which neither swallows the unwinding (the process would abort) nor
// stops it at a noexcept frame (std::terminate): the thread ends, what the item held is destroyed,
// and the adapter's count settles, so shutdown() returns. Only with libstdc++, whose forced
// unwinding is the exception abi::__forced_unwind; libc++ has no such type.
#include <gtest/gtest.h>

#if defined(__GLIBCXX__)
#include <pthread.h>

#include <ctime>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>

#include "tests/adapters/HostLoops.h"
#include "tests/support/Bounded.h"

#if QEL_TEST_HAVE_QT
#include <QCoreApplication>
#endif

namespace qel::testing::adapters {
namespace {

enum class Kind { asio, glib, qt };
enum class End { exit, cancel };

// A loop run by a raw pthread, and one adapter on it, published once the thread has made it.
class PthreadLoop {
 public:
  explicit PthreadLoop(Kind kind) : kind_(kind) {
#if QEL_TEST_HAVE_ASIO
    if (kind_ == Kind::asio) {
      asio_ = std::make_unique<asio::io_context>();
      guard_.emplace(asio::make_work_guard(*asio_));
      adapter_ =
          iface::ao::adapters::makeAsioActiveObject(asio_->get_executor(), iface::ao::adapters::AsioRunBy::oneThread);
    }
#endif
#if QEL_TEST_HAVE_GLIB
    if (kind_ == Kind::glib) {
      context_ = g_main_context_new();
      loop_ = g_main_loop_new(context_, FALSE);
      adapter_ = std::make_shared<iface::ao::adapters::GlibActiveObject>(context_);
    }
#endif
    started_ = pthread_create(&thread_, nullptr, &PthreadLoop::body, this) == 0;
  }
  PthreadLoop(const PthreadLoop&) = delete;
  PthreadLoop& operator=(const PthreadLoop&) = delete;
  // The loop's thread has ended; its objects go here (the Qt ones went with the thread).
  ~PthreadLoop() {
#if QEL_TEST_HAVE_ASIO
    guard_.reset();
    asio_.reset();
#endif
#if QEL_TEST_HAVE_GLIB
    if (loop_ != nullptr) g_main_loop_unref(loop_);
    if (context_ != nullptr) g_main_context_unref(context_);
#endif
  }

  // The adapter, once the thread has made it (for Qt) ; empty when that did not happen in time.
  std::shared_ptr<IActiveObject> adapter() {
    if (!started_ || !made_.wait()) return nullptr;
    return adapter_;
  }
  // Whether the thread ended within the bound.
  bool joined() {
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += static_cast<time_t>(kWaitBound.count());
    return pthread_timedjoin_np(thread_, nullptr, &deadline) == 0;
  }

 private:
#if QEL_TEST_HAVE_GLIB
  // The context pushed as the thread's default while it lives.
  struct PushedContext {
    explicit PushedContext(GMainContext* pushed) : context(pushed) { g_main_context_push_thread_default(context); }
    PushedContext(const PushedContext&) = delete;
    PushedContext& operator=(const PushedContext&) = delete;
    ~PushedContext() { g_main_context_pop_thread_default(context); }
    GMainContext* context;
  };
#endif

  static void* body(void* self) {
    static_cast<PthreadLoop*>(self)->run();
    return nullptr;
  }
  void run() {
#if QEL_TEST_HAVE_ASIO
    if (kind_ == Kind::asio) {
      made_.open();
      asio_->run();
    }
#endif
#if QEL_TEST_HAVE_GLIB
    if (kind_ == Kind::glib) {
      made_.open();
      PushedContext pushed(context_);  // popped by the unwinding too
      g_main_loop_run(loop_);
    }
#endif
#if QEL_TEST_HAVE_QT
    if (kind_ == Kind::qt) {
      // An event loop on an adopted thread; the unwinding destroys the loop and the context.
      QEventLoop loop;
      auto context = std::make_unique<QObject>();
      adapter_ = std::make_shared<iface::ao::adapters::QtActiveObject>(context.get());
      made_.open();
      loop.exec();
    }
#endif
  }

  Kind kind_;
#if QEL_TEST_HAVE_ASIO
  std::unique_ptr<asio::io_context> asio_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
#endif
#if QEL_TEST_HAVE_GLIB
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
#endif
  std::shared_ptr<IActiveObject> adapter_;
  Gate made_;
  pthread_t thread_{};
  bool started_ = false;
};

[[noreturn]] void endCallingThread(End end) {
  if (end == End::cancel) {
    pthread_cancel(pthread_self());
    for (;;) pthread_testcancel();
  }
  pthread_exit(nullptr);
}

void PrintTo(Kind kind, std::ostream* out) {
  *out << (kind == Kind::asio ? "asio" : kind == Kind::glib ? "GLib" : "Qt");
}
void PrintTo(End end, std::ostream* out) { *out << (end == End::exit ? "pthread_exit" : "cancelled"); }

class ForcedUnwindTest : public ::testing::TestWithParam<std::tuple<Kind, End>> {};

TEST_P(ForcedUnwindTest, ItemEndingItsThreadLetsTheThreadEndAndTheAdapterSettle) {
  const auto [kind, end] = GetParam();
  PthreadLoop loop(kind);
  std::shared_ptr<IActiveObject> adapter = loop.adapter();
  ASSERT_NE(adapter, nullptr) << "the loop's thread did not start";

  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> held = token;
  ASSERT_TRUE(adapter->postFunction([token = std::move(token), end = end] { endCallingThread(end); }));
  ASSERT_TRUE(loop.joined()) << "the loop's thread did not end";
  EXPECT_TRUE(held.expired()) << "what the item held outlived its thread";
  EXPECT_EQ(adapter->queuedItems(), 0u);
  BoundedThread shutdown([&adapter] { adapter->shutdown(); }, "shutdown() after the loop's thread ended");
  EXPECT_TRUE(shutdown.finishWithin()) << "the ended item was never settled";
}

std::vector<Kind> kinds() {
  std::vector<Kind> built;
#if QEL_TEST_HAVE_ASIO
  built.push_back(Kind::asio);
#endif
#if QEL_TEST_HAVE_GLIB
  built.push_back(Kind::glib);
#endif
#if QEL_TEST_HAVE_QT
  built.push_back(Kind::qt);
#endif
  return built;
}

std::string caseName(const ::testing::TestParamInfo<std::tuple<Kind, End>>& info) {
  const char* kind[] = {"Asio", "Glib", "Qt"};
  const char* end[] = {"PthreadExit", "Cancelled"};
  return std::string(kind[static_cast<int>(std::get<0>(info.param))]) + end[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(Loops, ForcedUnwindTest,
                         ::testing::Combine(::testing::ValuesIn(kinds()), ::testing::Values(End::exit, End::cancel)),
                         caseName);

}  // namespace
}  // namespace qel::testing::adapters

#else
TEST(ForcedUnwindTest, NeedsLibstdcxx) { GTEST_SKIP() << "libc++ has no forced-unwinding exception"; }
#endif

int main(int argc, char** argv) {
#if defined(__GLIBCXX__) && QEL_TEST_HAVE_QT
  QCoreApplication application(argc, argv);
#endif
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
