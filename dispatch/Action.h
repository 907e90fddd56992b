// The work items an active object runs.
#pragma once

#include <type_traits>
#include <utility>

#include "../external/Visibility.h"

namespace qel::iface {

// The root of reference-counted work items; objects are destroyed through it.
class QEL_INTERFACE IReference {
 public:
  virtual ~IReference() = 0;
};

inline IReference::~IReference() = default;

}  // namespace qel::iface

namespace qel::iface::ao {

// An item that an active object runs by calling execute() once, on its own thread, and then
// releases. Held by std::shared_ptr; the active object owns it from the post until it lets go.
class QEL_INTERFACE IAction : public IReference {
 public:
  ~IAction() override = default;
  virtual void execute() = 0;
};

}  // namespace qel::iface::ao

namespace qel::iface::ao::details {

// The one generic action: holds a callable by value and invokes it, non-const, in execute().
// Destroying the action destroys the callable and all it captured, on the destroying thread.
template <class F>
class ActionFunctor final : public IAction {
  static_assert(std::is_invocable_v<F&>, "ActionFunctor needs a callable that takes no arguments");

 public:
  explicit ActionFunctor(F&& function) : callable(std::move(function)) {}
  // Makes the callable in place from `arguments`, so that posting moves nothing twice.
  template <class... A>
  explicit ActionFunctor(std::in_place_t, A&&... arguments) : callable(std::forward<A>(arguments)...) {}
  void execute() override { callable(); }

 private:
  F callable;
};

}  // namespace qel::iface::ao::details
