// The adapters when the host destroys its loop with items still queued (a loop never run here):
// the loop destroys the items unrun, on the destroying thread, as each adapter's comment says; a
// waiting caller gets broken_promise, nothing an item held is left behind, and the adapter's count
// of queued items settles, so a later shutdown() does not wait for them.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <utility>

#include "dispatch/CallOnActiveObject.h"
#include "tests/support/Bounded.h"

#if QEL_TEST_HAVE_ASIO
#include <asio/io_context.hpp>

#include "adapters/asio/AsioActiveObject.h"
#endif
#if QEL_TEST_HAVE_QT
#include <QObject>
#include <QThread>

#include "adapters/qt/QtActiveObject.h"
#endif
#if QEL_TEST_HAVE_GLIB
#include <glib.h>

#include "adapters/glib/GlibActiveObject.h"
#endif

namespace {

using qel::iface::ao::IActiveObject;
using qel::testing::AsyncGet;
using qel::testing::futureErrorCode;

// What the test queues on a loop that never runs: a function and an action, each holding a token.
struct Queued {
  explicit Queued(IActiveObject& activeObject) {
    auto token = std::make_shared<int>(0);
    functionToken = token;
    EXPECT_TRUE(activeObject.postFunction([token] {}));
    token = std::make_shared<int>(0);
    actionToken = token;
    result = activeObject.callOnActiveObject([token = std::move(token)] { return 1; });
    EXPECT_EQ(activeObject.queuedItems(), 2u);
  }
  // Checks, once the loop is gone, that both were destroyed unrun.
  void expectDestroyedUnrun() {
    EXPECT_TRUE(functionToken.expired()) << "the queued function was kept";
    EXPECT_TRUE(actionToken.expired()) << "the queued action was kept";
    AsyncGet<int> waiter(std::move(result));
    ASSERT_TRUE(waiter.finishWithin());
    EXPECT_EQ(futureErrorCode(waiter.error()), std::future_errc::broken_promise);
  }
  std::weak_ptr<int> functionToken;
  std::weak_ptr<int> actionToken;
  qel::proglibs::threading::future<int> result;
};

#if QEL_TEST_HAVE_ASIO
// The adapter goes first; the io_context then destroys the queued drain handler, and with it the items.
TEST(AbandonedLoop, Asio) {
  auto context = std::make_unique<asio::io_context>();
  auto activeObject = qel::iface::ao::adapters::makeAsioActiveObject(context->get_executor());
  Queued queued(*activeObject);
  activeObject.reset();
  context.reset();
  queued.expectDestroyedUnrun();
}
#endif

#if QEL_TEST_HAVE_QT
// Qt deletes the queued calls of an object with it; the adapter stays usable for shutdown().
TEST(AbandonedLoop, Qt) {
  QThread neverStarted;
  auto* context = new QObject;
  context->moveToThread(&neverStarted);
  auto activeObject = std::make_shared<qel::iface::ao::adapters::QtActiveObject>(context);
  Queued queued(*activeObject);
  delete context;
  EXPECT_EQ(activeObject->queuedItems(), 0u);
  qel::testing::BoundedThread shutdown([&] { activeObject->shutdown(); }, "shutdown() after the context went");
  EXPECT_TRUE(shutdown.finishWithin());
  queued.expectDestroyedUnrun();
}
#endif

#if QEL_TEST_HAVE_GLIB
// The adapter holds a reference to the context; the last one destroys the attached sources.
TEST(AbandonedLoop, Glib) {
  GMainContext* context = g_main_context_new();
  auto activeObject = std::make_shared<qel::iface::ao::adapters::GlibActiveObject>(context);
  Queued queued(*activeObject);
  activeObject.reset();
  g_main_context_unref(context);
  queued.expectDestroyedUnrun();
}
#endif

}  // namespace
