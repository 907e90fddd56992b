// The active-object contract on the GLib adapter: a main context of its own, run by a GMainLoop
// on a thread of its own.
#include <glib.h>

#include <memory>
#include <thread>

#include "adapters/glib/GlibActiveObject.h"
#include "testing/ActiveObjectContract.h"

namespace {

using qel::iface::ao::IActiveObject;

class GlibLoop {
 public:
  GlibLoop()
      : context_(g_main_context_new()),
        loop_(g_main_loop_new(context_, FALSE)),
        activeObject_(std::make_shared<qel::iface::ao::adapters::GlibActiveObject>(context_)),
        thread_([this] {
          g_main_context_push_thread_default(context_);
          g_main_loop_run(loop_);
          g_main_context_pop_thread_default(context_);
        }) {
    // A quit before the loop runs would be lost.
    EXPECT_TRUE(
        qel::iface::ao::contract::detail::eventually([this] { return g_main_loop_is_running(loop_) != FALSE; }));
  }
  ~GlibLoop() {
    activeObject_.reset();
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  GlibLoop(const GlibLoop&) = delete;
  GlibLoop& operator=(const GlibLoop&) = delete;

  std::shared_ptr<IActiveObject> activeObject() const { return activeObject_; }

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::shared_ptr<IActiveObject> activeObject_;
  std::thread thread_;
};

}  // namespace

using namespace qel::iface::ao::contract;
INSTANTIATE_TYPED_TEST_SUITE_P(Glib, ActiveObjectContract, ::testing::Types<GlibLoop>, LoopIndex);
