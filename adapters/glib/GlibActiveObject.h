// An active object on a GLib main context: the thread that runs the context (a GMainLoop, or
// the host's own g_main_context_iteration) runs the broker's items as sources attached to it.
#pragma once

#include <glib.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include "../../dispatch/Action.h"
#include "../../external/IActiveObject.h"
#include "../detail/LoopActiveObject.h"
#include "../detail/LoopItem.h"

namespace qel::iface::ao::adapters {

// Posts every item as a source attached to `context`: a source of its own type that is ready at
// once, as an idle source is, and carries the item in the source's own allocation, so a post
// allocates nothing beyond what GLib needs for a source. It never runs an item at once on the
// posting thread (as g_main_context_invoke would on the owner): items run from the context's
// dispatch, at `priority`, in posting order. isCurrentThread() is true on the thread that owns
// (has acquired) the context, which is the thread running it.
//
// Threads: every operation may be called from any thread at the same time.
// Ownership: holds a reference to `context`; the host runs it.
// Shut-down: start() does nothing (the host runs its loop). shutdown() stops accepting work
// (postAction then throws std::runtime_error, postFunction returns false without copying) and,
// unless called on the context's owner thread, blocks until every item accepted before has run
// and been destroyed there: queued actions and functions all still run. The context must keep
// being run until it returns; the host may then quit its loop. Destroying the context with items
// still attached destroys them unrun on the destroying thread.
// Destruction: drops its reference to the context; does not wait; queued items still run.
class GlibActiveObject final : public detail::LoopActiveObject<GlibActiveObject> {
 public:
  // `priority` is that of every item's source; by default G_PRIORITY_DEFAULT, not an idle
  // source's G_PRIORITY_DEFAULT_IDLE, under which a busy context would keep the broker's calls
  // waiting behind all its other sources.
  explicit GlibActiveObject(GMainContext* context, gint priority = G_PRIORITY_DEFAULT)
      : LoopActiveObject("GLib"), context_(g_main_context_ref(context)), priority_(priority) {}
  ~GlibActiveObject() override { g_main_context_unref(context_); }

  bool isCurrentThread() const override { return g_main_context_is_owner(context_) != FALSE; }

 private:
  friend class detail::LoopActiveObject<GlibActiveObject>;

  // A source holding one item: ready at once; dispatching it runs the item and removes the
  // source; finalizing it destroys the item (unrun, when the context is destroyed first).
  template <class Payload>
  struct ItemSource {
    using Item = detail::LoopItem<Payload>;
    GSource source;
    alignas(Item) unsigned char storage[sizeof(Item)];

    static Item& item(GSource* source) {
      return *std::launder(reinterpret_cast<Item*>(reinterpret_cast<ItemSource*>(source)->storage));
    }
    static gboolean prepare(GSource*, gint* timeout) {
      *timeout = 0;
      return TRUE;
    }
    static gboolean check(GSource*) { return TRUE; }
    static gboolean dispatch(GSource* source, GSourceFunc, gpointer) {
      { [[maybe_unused]] detail::RaceDetectorHandoff handoff; }
      item(source)();
      return G_SOURCE_REMOVE;
    }
    static void finalize(GSource* source) { item(source).~Item(); }

    static GSourceFuncs* functions() {
      static GSourceFuncs table{&prepare, &check, &dispatch, &finalize, nullptr, nullptr};
      return &table;
    }
  };

  template <class Payload>
  void post(detail::LoopItem<Payload>&& item) {
    using Source = ItemSource<Payload>;
    GSource* source =
        g_source_new(Source::functions(), static_cast<guint>(sizeof(Source)));  // aborts when out of memory
    new (reinterpret_cast<Source*>(source)->storage) typename Source::Item(std::move(item));
    g_source_set_priority(source, priority_);
    [[maybe_unused]] detail::RaceDetectorHandoff handoff;
    g_source_attach(source, context_);
    g_source_unref(source);  // the context holds it until it was dispatched
  }

  GMainContext* context_;
  gint priority_;
};

}  // namespace qel::iface::ao::adapters
