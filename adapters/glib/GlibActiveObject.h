// An active object on a GLib main context: the thread that runs the context (a GMainLoop, or
// the host's own g_main_context_iteration, pushed as its thread default or not) runs the
// broker's items as sources attached to it.
#pragma once

#include <glib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <utility>

#include "../../dispatch/Action.h"
#include "../../dispatch/CallOnActiveObject.h"
#include "../../external/IActiveObject.h"
#include "../detail/LoopActiveObject.h"
#include "../detail/LoopItem.h"

namespace qel::iface::ao::adapters {

namespace detail {

// A reference to a GMainContext, taken when made and dropped when destroyed (on any thread), and
// the adapter's watch on it (GlibActiveObject's LoopWatch), destroyed with it.
class GlibContextReference {
 public:
  explicit GlibContextReference(GMainContext* context) noexcept : context_(g_main_context_ref(context)) {}
  GlibContextReference(const GlibContextReference&) = delete;
  GlibContextReference& operator=(const GlibContextReference&) = delete;
  ~GlibContextReference() {
    if (watch_ != nullptr) {
      g_source_destroy(watch_);
      g_source_unref(watch_);
    }
    g_main_context_unref(context_);
  }
  GMainContext* get() const noexcept { return context_; }
  // Takes over the reference to `watch`, a source attached to the context; once, by the adapter
  // that made it, before any other thread can see the reference.
  void watchWith(GSource* watch) noexcept { watch_ = watch; }

 private:
  GMainContext* context_;
  GSource* watch_ = nullptr;
};

// One queued item's place in the adapter's list of the items attached and not yet dispatched, in
// posting order (GlibItems); part of the item's source.
struct GlibQueuedItem {
  GSource* source = nullptr;
  GlibQueuedItem* previous = nullptr;  // what follows is guarded by the list's mutex
  GlibQueuedItem* next = nullptr;
  std::uint64_t sequence = 0;
  bool linked = false;
  bool hurried = false;  // given the most urgent priority, once passed over
};

// The items attached to the context and not yet dispatched, oldest first, so that the adapter's
// watch can see one passed over by iteration after iteration (a more urgent host source always
// ready) and give them all the most urgent priority.
// Threads: any thread links and unlinks; the thread iterating the context looks and hurries.
// Blocking: a mutex held for a few pointer writes (and, when hurrying, a g_source_set_priority on
// each queued item). Ownership: refers to the sources; each unlinks itself before it runs or goes.
// Destruction: goes with the adapter's state, which every unrun item holds, so the list is empty by
// then.
class GlibItems {
 public:
  // An item passed over by this many iterations in a row is hurried.
  static constexpr int kPassedOverIterations = 4;

  // Attaches `item`'s source to `context` and links it last; in one step, so that it is linked
  // before it can be dispatched.
  void attachAndLink(GlibQueuedItem& item, GMainContext* context) {
    std::lock_guard<std::mutex> lock(mutex_);
    g_source_attach(item.source, context);
    item.sequence = ++posted_;
    item.previous = tail_;
    item.next = nullptr;
    (tail_ != nullptr ? tail_->next : head_) = &item;
    tail_ = &item;
    item.linked = true;
    linked_.fetch_add(1, std::memory_order_relaxed);
  }
  // Called before the item runs or is destroyed unrun; then the list no longer refers to it.
  void unlink(GlibQueuedItem& item) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!item.linked) return;
    (item.previous != nullptr ? item.previous->next : head_) = item.next;
    (item.next != nullptr ? item.next->previous : tail_) = item.previous;
    item.linked = false;
    linked_.fetch_sub(1, std::memory_order_relaxed);
  }
  // Called at the start of every iteration, on the thread iterating: whether the oldest item has
  // been passed over by kPassedOverIterations iterations in a row (then hurry() is due). Costs an
  // atomic load while nothing is queued.
  bool passedOver() noexcept {
    if (linked_.load(std::memory_order_relaxed) == 0) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (head_ == nullptr) return false;
    if (head_->sequence != oldestSeen_) {
      oldestSeen_ = head_->sequence;
      passedOver_ = 0;
      return false;
    }
    return ++passedOver_ >= kPassedOverIterations;
  }
  // Gives every queued item the most urgent priority, in posting order, so that the next iteration
  // dispatches them before any host source.
  void hurry() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    for (GlibQueuedItem* item = head_; item != nullptr; item = item->next) {
      if (item->hurried) continue;
      item->hurried = true;
      g_source_set_priority(item->source, G_MININT);
    }
    passedOver_ = 0;
  }

 private:
  std::mutex mutex_;  // guards the list, the items' links and what follows
  GlibQueuedItem* head_ = nullptr;
  GlibQueuedItem* tail_ = nullptr;
  std::uint64_t posted_ = 0;
  std::uint64_t oldestSeen_ = 0;  // the oldest item's sequence at the last look
  int passedOver_ = 0;            // iterations in a row that began with that item still queued
  std::atomic<std::size_t> linked_{0};
};

// What a GLib adapter shares with its items and its watch: the loop's state and the queued items.
// Threads, ownership and destruction: as LoopState (shared by the adapter and its items; the watch
// refers to it weakly) and GlibItems.
class GlibState : public LoopState<GlibContextReference> {
 public:
  GlibState(std::thread::id loopThread, GMainContext* context) : LoopState(loopThread, context) {}
  GlibItems items;
};

}  // namespace detail

// Posts every item as a source attached to `context`: a source of its own type that is ready at
// once, as an idle source is, and carries the item in the source's own allocation, so a post
// allocates nothing beyond what GLib needs for a source. It never runs an item at once on the
// posting thread (as g_main_context_invoke would on the owner): items run from the context's
// dispatch, at `priority`, in posting order. A post from a thread that does not own the context
// wakes it (g_main_context_wakeup), so a thread that steps the context by hand without acquiring it
// (prepare, query, poll, check, dispatch) wakes for the item on any context, made with
// G_MAIN_CONTEXT_FLAGS_OWNERLESS_POLLING or not. No host source starves the items: when the oldest
// queued item has been passed over by four iterations in a row (a more urgent host source, a
// smaller priority than `priority`, ready in each), every item then queued is given the most urgent
// priority (G_MININT) and runs in the next iteration, ahead of the host's sources, still in posting
// order; so `priority` ranks the items among the host's sources only while the context keeps up,
// and a shut-down waiting for them ends however busy the host's sources are.
//
// Its own thread (isCurrentThread()) is the thread that runs the context, however the host runs it:
// the context's owner (inside g_main_loop_run, g_main_context_iteration or g_application_run,
// inside a g_main_context_invoke that runs its function at once, a thread that holds it with
// g_main_context_acquire, or one that pushed it as its thread-default context with
// g_main_context_push_thread_default, which acquires it), and the thread that began the context's
// last iteration (a source of the adapter's own, never ready unless items are to be hurried, is
// prepared first in every iteration and tells), also between two iterations, or, until the context
// was iterated with the adapter on it, the thread the host named when it made the adapter. So a
// host that iterates the context by hand, without pushing or acquiring it (blocking or not, with
// g_main_context_iteration or step by step), calls straight through between two iterations from its
// first iteration on; before it, it names its thread, or pushes or acquires the context there (a
// thread that will run the context but does not own it yet and was not named answers false, and its
// synchronous call waits for itself, for good). Several adapters on one context all answer true
// there; one thread running two contexts (one iterated or run nested in a callback of the other's)
// counts as both adapters' own. `context` may be null, for the global default context
// (g_main_context_default()). From the first iteration on, the wait registry counts the thread that
// iterates the context as the one that runs the adapter's items.
//
// A context handed from one thread to another (a g_main_loop_run that returned on one thread and
// another started on the next, a thread that iterates it by hand after another): the next thread
// counts from the moment it owns the context; the thread it left answers false as soon as the next
// thread has begun an iteration, and its synchronous calls then wait for the next thread. What GLib
// cannot tell (it tells a thread only whether that thread owns the context, and announces neither
// the end of a thread's last iteration nor another thread's acquire):
// - Between the last iteration of one thread and the first of the next, the thread the context left
//   still answers true, also once the next one has acquired or pushed the context: a call it makes
//   then runs straight through, beside the items the next thread begins to run meanwhile. A host
//   that hands its context over has the thread it leaves call in only once the next thread has
//   begun iterating (its calls then post and wait), or not at all in between.
// - Iterated by hand without being pushed or acquired, the context is nobody's between two
//   iterations: another thread that takes it then (g_main_context_acquire, a g_main_context_invoke
//   that runs its function at once) owns it and counts as the adapter's for that while, and so does
//   the iterating thread; calls of both into one wrapped object may overlap. A
//   g_main_context_pending or a step-by-step iteration on another thread counts as that thread's
//   iteration (the iterating thread then answers false until it iterates again). A host that lets
//   other threads at its context so acquires it on its loop's thread (or pushes it there).
// - A synchronous call into the adapter from a GThreadPool or GTask worker posts and waits for the
//   context's thread: a loop thread that waits for that worker meanwhile
//   (g_task_run_in_thread_sync, g_thread_pool_free waiting) waits for good, a wait the wait
//   registry does not see.
//
// Costs: isCurrentThread() takes the context's lock once (g_main_context_is_owner) and reads an
// atomic, and never acquires the context, so no other thread's g_main_context_acquire,
// push_thread_default, pending or iteration fails because of it; a post adds to GLib's attach a
// lock of the adapter's for linking the item in its list of queued items and, from a thread that
// does not own the context, g_main_context_is_owner and a wake-up (a write to the context's event
// descriptor); a dispatch, that lock once more; every iteration, an atomic load in the adapter's
// watch (and its lock while items are queued).
//
// Threads: every operation may be called from any thread at the same time.
// Ownership: holds a reference to `context`, dropped once shutdown() has settled (or when the
// adapter is destroyed); from then on the adapter touches the context no more, may outlive it,
// and isCurrentThread() answers false. The host runs the context.
// Shut-down: start() does nothing (the host runs its loop). shutdown() stops accepting work
// (postAction then throws std::runtime_error, postFunction returns false without copying) and,
// unless called on its own thread, blocks until every item accepted before has run and been
// destroyed there: queued actions and functions all still run. The context must keep being run
// until it returns; the host may then quit its loop and drop its context. Destroying the context
// with items still attached (the adapter's reference already dropped) destroys them unrun on the
// destroying thread. Called on its own thread, shutdown() returns at once: a host that then quits
// its loop leaves the items queued (queuedItems()) attached to the context, which the adapter's
// reference keeps until the adapter is destroyed; they are then destroyed unrun, where the last of
// the adapter and the host's references goes. Such a host iterates until queuedItems() is 0.
// Destruction: drops its reference to the context if shutdown() has not; does not wait; queued
// items still run, at `priority`, but are hurried no more (the adapter's watch goes with it): a
// busier host source may then keep them waiting.
class GlibActiveObject final : public detail::LoopActiveObject<GlibActiveObject, detail::GlibState> {
  using State = detail::GlibState;

 public:
  // `priority` is that of every item's source; by default G_PRIORITY_DEFAULT, not an idle
  // source's G_PRIORITY_DEFAULT_IDLE, under which a busy context would keep the broker's calls
  // waiting behind all its other sources.
  explicit GlibActiveObject(GMainContext* context, gint priority = G_PRIORITY_DEFAULT)
      : GlibActiveObject(context, std::thread::id(), priority) {}
  // The same, for a context that `loopThread` runs: isCurrentThread() is true there from the
  // start, before any item ran and whether or not the context is pushed there.
  GlibActiveObject(GMainContext* context, std::thread::id loopThread, gint priority = G_PRIORITY_DEFAULT)
      : LoopActiveObject("GLib",
                         std::make_shared<State>(loopThread, context != nullptr ? context : g_main_context_default())),
        priority_(priority) {
    detail::GlibContextReference& reference = state().loop.get();
    GSource* watch = LoopWatch::make(sharedState());
    reference.watchWith(watch);
    g_source_attach(watch, reference.get());
  }

  bool isCurrentThread() const override {
    return state().loop.use(false, [this](const detail::GlibContextReference& reference) {
      GMainContext* context = reference.get();
      // Its owner: inside an iteration or a GMainLoop, or a thread that acquired it or pushed it as
      // its thread default (which acquires it).
      if (g_main_context_is_owner(context) != FALSE) return true;
      // Else the thread that began the context's last iteration (or, before anyone did, the one
      // named), also between two iterations, when the context is nobody's. Asked without touching
      // the context: acquiring it to see whether another thread holds it would make that thread's
      // own acquire, push, pending or iteration fail at that moment.
      return state().loopThread().isCallingThread();
    });
  }

 private:
  friend class detail::LoopActiveObject<GlibActiveObject, State>;

  // A source holding one item: ready at once; dispatching it runs the item and removes the
  // source; finalizing it destroys the item (unrun, when the context is destroyed first).
  template <class Payload>
  struct ItemSource {
    using Item = detail::LoopItem<Payload>;
    GSource source;
    detail::GlibQueuedItem queued;
    State* state;     // valid while the item is unrun (it holds the state); set before it is attached
    bool dispatched;  // set when GLib dispatched it, on the thread that then finalizes it
    alignas(Item) unsigned char storage[sizeof(Item)];

    static Item& item(GSource* source) {
      return *std::launder(reinterpret_cast<Item*>(reinterpret_cast<ItemSource*>(source)->storage));
    }
    // Takes the item off the adapter's list of queued items, before it runs or goes unrun.
    static void unlink(GSource* source) noexcept {
      auto* self = reinterpret_cast<ItemSource*>(source);
#if defined(QEL_AO_ADAPTERS_TSAN)
      __tsan_acquire(&self->queued);  // the posting thread's writes before the attach
#endif
      self->state->items.unlink(self->queued);
    }
    static gboolean prepare(GSource*, gint* timeout) {
      *timeout = 0;
      return TRUE;
    }
    static gboolean check(GSource*) { return TRUE; }
    static gboolean dispatch(GSource* source, GSourceFunc, gpointer) {
      unlink(source);
      auto* self = reinterpret_cast<ItemSource*>(source);
      self->dispatched = true;  // the state may go with the item's run
#if defined(QEL_AO_ADAPTERS_TSAN)
      __tsan_release(&self->queued);  // for the thread whose unreference finalizes it (the poster, maybe)
#endif
      item(source)();
      return G_SOURCE_REMOVE;
    }
    static void finalize(GSource* source) {
      auto* self = reinterpret_cast<ItemSource*>(source);
#if defined(QEL_AO_ADAPTERS_TSAN)
      __tsan_acquire(&self->queued);
#endif
      if (!self->dispatched) unlink(source);  // before the item (which holds the state) goes
      item(source).~Item();
    }

    static GSourceFuncs* functions() {
      static GSourceFuncs table{&prepare, &check, &dispatch, &finalize, nullptr, nullptr};
      return &table;
    }
  };

  // A source whose prepare (called first in every iteration of the context, on the thread that
  // owns it for the iteration, at the highest priority so that no ready source skips it) learns the
  // thread that iterates the context, so the adapter knows its thread from the first iteration on,
  // not only from its first item; and sees whether the oldest queued item was passed over again
  // and again: only then is it ready, and its dispatch hurries the queued items. It refers to the adapter's state
  // weakly: GLib may still be in prepare when the adapter destroys the source.
  struct LoopWatch {
    using Weak = std::weak_ptr<State>;
    GSource source;
    alignas(Weak) unsigned char storage[sizeof(Weak)];

    // Under ThreadSanitizer, which cannot see through GLib's futexes and reference counts, the
    // thread that made the watch, and each prepare when done, hands what it did over at the
    // watch's storage; prepare and finalize acquire it there before they touch the watch, so the
    // thread whose unreference frees the watch (the one letting go, maybe) sees the prepares before.
    static Weak& state(GSource* source) {
      void* storage = reinterpret_cast<LoopWatch*>(source)->storage;
#if defined(QEL_AO_ADAPTERS_TSAN)
      __tsan_acquire(storage);
#endif
      return *std::launder(reinterpret_cast<Weak*>(storage));
    }
    static GSource* make(const std::shared_ptr<State>& watched) {
      GSource* source = g_source_new(functions(), static_cast<guint>(sizeof(LoopWatch)));  // aborts when out of memory
      new (reinterpret_cast<LoopWatch*>(source)->storage) Weak(watched);
#if defined(QEL_AO_ADAPTERS_TSAN)
      __tsan_release(reinterpret_cast<LoopWatch*>(source)->storage);
#endif
      g_source_set_priority(source, G_MININT);
      g_source_set_name(source, "GLib active object: the loop's thread");
      return source;
    }
    static gboolean prepare(GSource* source, gint* timeout) {
      *timeout = -1;
      bool hurry = false;
      if (const std::shared_ptr<State> watched = state(source).lock()) {
        detail::LoopThread& thread = watched->loopThread();
        if (!thread.isCallingThread()) thread.learn();
        hurry = watched->items.passedOver();
      }
#if defined(QEL_AO_ADAPTERS_TSAN)
      __tsan_release(reinterpret_cast<LoopWatch*>(source)->storage);  // for the thread that frees it
#endif
      if (hurry) *timeout = 0;
      return hurry ? TRUE : FALSE;
    }
    static gboolean check(GSource*) { return FALSE; }
    // Ready only when the oldest item was passed over: hurries the queued items.
    static gboolean dispatch(GSource* source, GSourceFunc, gpointer) {
      if (const std::shared_ptr<State> watched = state(source).lock()) watched->items.hurry();
#if defined(QEL_AO_ADAPTERS_TSAN)
      __tsan_release(reinterpret_cast<LoopWatch*>(source)->storage);
#endif
      return G_SOURCE_CONTINUE;
    }
    static void finalize(GSource* source) { state(source).~Weak(); }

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
    auto* held = reinterpret_cast<Source*>(source);
    new (held->storage) typename Source::Item(std::move(item));
    held->queued = detail::GlibQueuedItem{};
    held->queued.source = source;
    held->state = &state();
    held->dispatched = false;
#if defined(QEL_AO_ADAPTERS_TSAN)
    __tsan_release(&held->queued);
#endif
    g_source_set_priority(source, priority_);
    GMainContext* context = state().loop.get().get();
    state().items.attachAndLink(held->queued, context);
    g_source_unref(source);  // the context holds it until it was dispatched
    // GLib wakes the poll for a source attached from another thread only when someone owns the
    // context (or it was made for ownerless polling): a thread stepping it by hand without acquiring
    // it would poll on until its timeout. Not needed where the posting thread owns the context.
    if (g_main_context_is_owner(context) == FALSE) g_main_context_wakeup(context);
  }

  gint priority_;
};

}  // namespace qel::iface::ao::adapters
