// An item of an adapter that runs a nested loop of its own toolkit (a g_main_loop_run on the
// context it was dispatched from, a QEventLoop::exec), as a host's dialog would: the adapter's
// later items run inside it, another thread's synchronous call into the adapter returns while the
// outer item is still on the stack, a host handler inside the nested loop calls straight through,
// and the outer item ends once its nested loop was quit. (An io_context's run() must not be nested
// in its own handler, so asio has no such case.)
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/adapters/HostLoops.h"
#include "tests/adapters/WrappedFile.h"
#include "tests/support/Bounded.h"

namespace qel::testing::adapters {
namespace {

// How an item runs a nested loop: `run` runs it on the calling thread (inside the item) and hands
// `quit` the function that ends it, callable on the loop's thread.
struct NestedLoopCase {
  std::string name;
  std::function<std::unique_ptr<HostLoop>()> make;
  std::function<void(const std::function<void(std::function<void()>)>& quit)> run;
};
void PrintTo(const NestedLoopCase& loopCase, std::ostream* out) { *out << loopCase.name; }

std::vector<NestedLoopCase> nestedLoopCases() {
  std::vector<NestedLoopCase> cases;
#if QEL_TEST_HAVE_GLIB
  cases.push_back({"GlibMainLoop", [] { return std::make_unique<GlibHost>(GlibHost::Style::mainLoop); },
                   [](const std::function<void(std::function<void()>)>& quit) {
                     // The context the item was dispatched from.
                     GMainLoop* nested = g_main_loop_new(g_source_get_context(g_main_current_source()), FALSE);
                     quit([nested] { g_main_loop_quit(nested); });
                     g_main_loop_run(nested);
                     g_main_loop_unref(nested);
                   }});
#endif
#if QEL_TEST_HAVE_QT
  cases.push_back({"QtThread", [] { return std::make_unique<QtHost>(); },
                   [](const std::function<void(std::function<void()>)>& quit) {
                     QEventLoop nested;
                     quit([&nested] { nested.quit(); });
                     nested.exec();
                   }});
#endif
  return cases;
}

class NestedLoopTest : public ::testing::TestWithParam<NestedLoopCase> {};

TEST_P(NestedLoopTest, ItemThatRunsANestedLoopLetsTheAdaptersLaterItemsRunInside) {
  auto host = GetParam().make();
  auto adapter = host->makeAdapter();
  auto file = wrapped(adapter, [](std::int32_t number) { return number > 0; });
  std::function<void()> quitNested;
  Gate nestedRuns, outerEnded;
  ASSERT_TRUE(adapter->postFunction([&] {
    GetParam().run([&](std::function<void()> quit) {
      quitNested = std::move(quit);
      ASSERT_TRUE(adapter->postFunction([&] { nestedRuns.open(); }));  // runs inside, once it runs
    });
    outerEnded.open();
  }));
  ASSERT_TRUE(nestedRuns.wait()) << "the adapter's later item did not run in the nested loop";

  EXPECT_EQ(callAsAWrapperDoes(*adapter, [&] { return file->checkNumberAndValue(1, 1); }), std::optional<bool>(true))
      << "another thread's call into the adapter did not return while the outer item ran its nested loop";
  std::optional<bool> fromHost;
  Gate hostDone;
  host->runHostHandler([&] {
    EXPECT_TRUE(adapter->isCurrentThread());
    fromHost = file->checkNumberAndValue(2, 2);
    hostDone.open();
  });
  ASSERT_TRUE(hostDone.wait());
  EXPECT_EQ(fromHost, std::optional<bool>(true));
  EXPECT_FALSE(outerEnded.isOpen());

  ASSERT_TRUE(adapter->postFunction([&] { quitNested(); }));
  ASSERT_TRUE(outerEnded.wait()) << "the outer item did not end once its nested loop was quit";
  file.reset();
  BoundedThread shutdown([&adapter] { adapter->shutdown(); }, "shutdown()");
  EXPECT_TRUE(shutdown.finishWithin());
  host->destroyLoop();
}

INSTANTIATE_TEST_SUITE_P(Hosts, NestedLoopTest, ::testing::ValuesIn(nestedLoopCases()),
                         [](const ::testing::TestParamInfo<NestedLoopCase>& info) { return info.param.name; });

}  // namespace
}  // namespace qel::testing::adapters
