// The one mechanism behind every wrapper: the same-thread check, the post, the wait and the
// release on destruction, written once for all interfaces.
#pragma once

#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "dispatch/CallOnActiveObject.h"
#include "dispatch/Probes.h"
#include "dispatch/WaitRegistry.h"
#include "external/IActiveObject.h"
#include "external/IpcTypes.h"

namespace qel::iface::filemanageri::detail {

// What an interface operation `R (I::*)(P...)` takes and gives.
template <class Operation>
struct OperationTraits;

template <class R, class I, class... P>
struct OperationTraits<R (I::*)(P...)> {
  using Result = R;
  using Interface = I;
  using Parameters = std::tuple<P...>;
};

// The name of `Operation` for the wait registry and the probes: a static string that names the
// operation as this function's template argument, which the registry reads as
// "IFile::checkNumberAndValue".
template <auto Operation>
const char* operationName() noexcept {
  return __PRETTY_FUNCTION__;
}

// Hands a held argument on to the wrapped operation: as a reference where the operation takes a
// reference, moved where it takes a value (so a shared pointer travels without a new reference).
template <class Parameter, class Held>
decltype(auto) handOn(Held& held) {
  if constexpr (std::is_reference_v<Parameter>) {
    return static_cast<Held&>(held);
  } else {
    return std::move(held);
  }
}

// The callable of one posted call of `Operation`: a reference to the wrapped object, then the
// call's arguments in parameter order (strings, vectors and lists copied, shared pointers moved
// in, integers and flags by value). Invoked once on the active object's thread.
template <auto Operation, class = typename OperationTraits<decltype(Operation)>::Parameters>
class PostedCall;

template <auto Operation, class... P>
class PostedCall<Operation, std::tuple<P...>> {
  using Traits = OperationTraits<decltype(Operation)>;
  using Interface = typename Traits::Interface;

 public:
  template <class... A>
  explicit PostedCall(std::shared_ptr<Interface> object, A&&... callArguments)
      : target(std::move(object)), arguments(std::forward<A>(callArguments)...) {}

  typename Traits::Result operator()() {
    return std::apply([this](std::decay_t<P>&... held) { return ((*target).*Operation)(handOn<P>(held)...); },
                      arguments);
  }

 private:
  std::shared_ptr<Interface> target;
  std::tuple<std::decay_t<P>...> arguments;
};

// Base of every stub-side wrapper of interface I: holds the wrapped object and the two active
// objects and runs each call of the wrapped object on `activeObject`.
//
// Threads: any thread may call any operation at the same time; the fields are only read after
// construction, so no lock is taken. The wrapped object is only ever called on the active
// object's thread.
// Blocking: call() blocks a caller on another thread until the posted call has run; notify()
// returns once the call is posted; on the active object's own thread both call straight through.
// A call() that would close a cycle of waits between active objects throws instead of waiting.
// Destruction (on any thread): the reference to the wrapped object is posted to the active object
// and dropped there; posted calls still queued keep their own reference and still run. The
// destructor allocates nothing: the release function and its slot are made with the wrapper. Only
// an active object that refuses the post (postFunction returns false) has the reference dropped
// on the destroying thread. The release runs marked as an item of the active object in the wait
// registry (waits::RunningItem), as a posted call does, so that a ReferenceActiveObject destroyed
// in it (its last reference held by what the release lets go of) does not join its thread there.
// A wrapper that holds the last reference to its active object and is destroyed on a thread the
// wait registry knows as an active object's (one that ran an item of the library's: a release, a
// posted call), where another thread may wait for the destroying one, hands that reference to the
// release, which drops it on the active object's own thread after releasing the object. A host's
// active object whose destructor joins its thread would otherwise join it on the destroying
// thread, while the release it runs may wait for that very thread (a file's destructor calling
// into the active object whose release let go of the connection and with it the stub). On any
// other thread, and for the other active object, the wrapper drops its references where it goes.
// Whether its reference is the last is seen before the post: another holder letting go at the
// same moment on another thread (two wrappers over one active object destroyed at once) may leave
// the last one here all the same. Handing the reference on whoever else holds it would close that
// gap, but an active object that never runs its queue again would then be kept alive for ever by
// its own queued release (a leak where it used to be destroyed with its queue).
// The direct path holds no reference of its own to the wrapped object for the length of the call
// (that would cost it two atomic operations): a wrapper destroyed inside its own direct call
// relies on its release being queued, and an active object that refuses it there has the wrapped
// object destroyed in that call (see the broker's header).
template <class I>
class WrappedBase : public I {
 public:
  using Interface = I;
  using IActiveObject = ao::IActiveObject;

  WrappedBase(std::shared_ptr<I> wrapped, std::shared_ptr<IActiveObject> runsOn, std::shared_ptr<IActiveObject> other)
      : inner(std::move(wrapped)),
        activeObject(std::move(runsOn)),
        otherActiveObject(std::move(other)),
        releaseSlot(std::make_shared<Released>()),
        release([slot = releaseSlot, on = activeObject.get()] {
          {
            // Counted as running the active object's item, like a posted call, so that what the
            // release lets go of sees a thread that another may wait for: a ReferenceActiveObject
            // whose last reference goes here then does not join its thread, which may be waiting
            // for this one (a call posted to this active object).
            ao::waits::RunningItem mark(on);
            slot->object.reset();
            QEL_AO_PROBE(release_run, "release", on);
          }
          slot->activeObject.reset();  // after the mark, which names it; may be the last reference
        }) {}

  WrappedBase(const WrappedBase&) = delete;
  WrappedBase& operator=(const WrappedBase&) = delete;

  ~WrappedBase() override {
    // The active object keeps a copy of the release function, and the wrapper's own copy is only
    // destroyed after postFunction returns, possibly after the active object ran its copy. So the
    // copies share one slot for the reference, which the active object empties on its thread.
    // Moving the reference in and posting allocate nothing here; how the active object copies the
    // function is its own business (with libstdc++ the copy allocates the callable, with libc++ it
    // fits std::function's own buffer).
    // A reference handed to the slot keeps the active object until the release has run there; the
    // wrapper's own stays until postFunction has returned, so the active object is never
    // destroyed inside its own postFunction.
    releaseSlot->object = std::move(inner);
    if (holdsTheLastReference() && ao::waits::runsItemsHere()) releaseSlot->activeObject = activeObject;
    if (!activeObject->postFunction(release)) {  // refused: released here
      releaseSlot->object.reset();
      releaseSlot->activeObject.reset();
    }
    QEL_AO_PROBE(release_posted, "release", activeObject.get());
  }

  // Returns a new reference to the wrapped object.
  std::shared_ptr<I> getInner() const { return inner; }

 protected:
  // Calls `Operation` on the wrapped object on the active object's thread and returns its result:
  // directly when already there (no copy, no allocation), otherwise posted, waiting for it to run
  // (see postAndWait). An exception of the wrapped operation reaches the caller on both paths.
  template <auto Operation, class... A>
  typename OperationTraits<decltype(Operation)>::Result call(A&&... arguments) {
    if (activeObject->isCurrentThread()) return ((*inner).*Operation)(std::forward<A>(arguments)...);
    return postAndWait<Operation, PassedOn<A>...>(std::forward<A>(arguments)...);
  }

  // Notifies the wrapped object through `Operation` on the active object's thread without waiting:
  // directly when already there, otherwise posted, returning before the wrapped object runs.
  // Never refused: a notification waits for nobody.
  template <auto Operation, class... A>
  void notify(A&&... arguments) {
    static_assert(std::is_void_v<typename OperationTraits<decltype(Operation)>::Result>,
                  "only an operation without a result can be a notification");
    if (activeObject->isCurrentThread()) return ((*inner).*Operation)(std::forward<A>(arguments)...);
    post<Operation, PassedOn<A>...>(std::forward<A>(arguments)...);
  }

 private:
  // The posted paths, kept out of line so that the direct path of every operation is just the
  // thread check and the forwarded call. They take integers and flags by value, so that the
  // caller keeps them in registers (no address taken, the forwarded call stays a tail call), and
  // everything else by reference, as the operation does.
  template <class A>
  using PassedOn = std::conditional_t<std::is_scalar_v<std::remove_reference_t<A>>,
                                      std::remove_cv_t<std::remove_reference_t<A>>, A&&>;

  // Posts the call and blocks until it has run. The wait is registered first, on any thread
  // (waits::beginHeldWait); a wait that would close a cycle of waits between active objects'
  // threads is refused instead: nothing is posted and
  // std::system_error(std::errc::resource_deadlock_would_occur) is thrown.
  template <auto Operation, class... A>
  [[gnu::noinline]] typename OperationTraits<decltype(Operation)>::Result postAndWait(A... arguments) {
    return ao::details::callAndWait(*activeObject, otherActiveObject.get(), operationName<Operation>(),
                                    PostedCall<Operation>(inner, std::forward<A>(arguments)...));
  }

  template <auto Operation, class... A>
  [[gnu::noinline]] void post(A... arguments) {
    ao::postOnActiveObject(*activeObject, PostedCall<Operation>(inner, std::forward<A>(arguments)...),
                           operationName<Operation>());
  }

  // Whether nobody but this wrapper holds its active object (it may hold it twice, as both).
  bool holdsTheLastReference() const noexcept {
    return activeObject.use_count() == (otherActiveObject == activeObject ? 2 : 1);
  }

  std::shared_ptr<I> inner;
  std::shared_ptr<IActiveObject> activeObject;
  std::shared_ptr<IActiveObject> otherActiveObject;  // only asked whether the calling thread is its own
  // Where the destructor moves `inner`, and the reference to the active object it may hand on;
  // shared by every copy of `release`.
  struct Released {
    std::shared_ptr<I> object;
    std::shared_ptr<IActiveObject> activeObject;
  };
  std::shared_ptr<Released> releaseSlot;
  // Empties `releaseSlot` when called; posted by the destructor.
  std::function<void()> release;
};

// Base of every proxy-side wrapper: the stub-side wrapper W around the IPC proxy seen as W's
// interface, running on the second active object it is given, and the IPC proxy itself for the
// IProxy operations, which are forwarded on the caller's thread.
// Destruction releases `proxy` first, so the wrapper's last reference to the IPC proxy goes
// through W's release function to the active object's thread.
template <class W>
class WrappedProxyBase : public W, public proglibs::ipc2::IProxy {
 public:
  using IActiveObject = ao::IActiveObject;
  using IProxy = proglibs::ipc2::IProxy;

  // `first` and `second` come in the broker's order (stub active object first); the calls run on
  // `second`.
  WrappedProxyBase(std::shared_ptr<IProxy> ipcProxy, std::shared_ptr<IActiveObject> first,
                   std::shared_ptr<IActiveObject> second)
      : W(std::dynamic_pointer_cast<typename W::Interface>(ipcProxy), std::move(second), std::move(first)),
        IProxy(),
        proxy(std::move(ipcProxy)) {}

  int objectId() const override { return proxy->objectId(); }
  std::shared_ptr<proglibs::ipc2::ConnectionHandler> connectionHandler() const override {
    return proxy->connectionHandler();
  }

 private:
  std::shared_ptr<IProxy> proxy;
};

}  // namespace qel::iface::filemanageri::detail
