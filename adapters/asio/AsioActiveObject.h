// An active object on an asio executor: the host's io_context (or any asio executor) runs the
// broker's items, serialised through a strand.
#pragma once

// Standalone asio by default; Boost.Asio (1.74 or later) when QEL_AO_ASIO_WITH_BOOST is defined.
#if defined(QEL_AO_ASIO_WITH_BOOST)
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#else
#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#endif
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>

#include "../../dispatch/Action.h"
#include "../../external/IActiveObject.h"
#include "../detail/LoopActiveObject.h"
#include "../detail/LoopItem.h"

namespace qel::iface::ao::adapters {

// The asio the adapter is built on: standalone asio, or Boost.Asio.
#if defined(QEL_AO_ASIO_WITH_BOOST)
namespace asiolib = ::boost::asio;
#else
namespace asiolib = ::asio;
#endif

// Runs every item posted to it on `executor` (standalone asio's, or Boost.Asio's with
// QEL_AO_ASIO_WITH_BOOST defined), one at a time and in posting order, through a
// strand of its own: an io_context run by several threads still serves as one active object, and
// "its own thread" is whichever of them runs the strand at the moment (isCurrentThread() is the
// strand's running_in_this_thread()).
//
// Threads: every operation may be called from any thread at the same time.
// Ownership: the host owns the executor and runs it; the adapter only posts to it. A queued item
// holds what it needs, so it may outlive the adapter; the adapter, which holds a strand, must go
// before its io_context, as every strand must.
// Shut-down: start() does nothing (the host runs its loop). shutdown() stops accepting work
// (postAction then throws std::runtime_error, postFunction returns false without copying) and,
// unless called from within the strand, blocks until every item accepted before has run and been
// destroyed on the strand: queued actions and functions all still run. The executor must keep
// running until it returns (so on an io_context run by one thread, never call it from another
// handler of that io_context); the host may then stop it. Stopping the io_context earlier leaves
// the items queued, and destroying it then destroys them unrun on the destroying thread.
// Destruction: does not wait and does not shut down; queued items still run.
template <class Executor = asiolib::any_io_executor>
class AsioActiveObject final : public detail::LoopActiveObject<AsioActiveObject<Executor>> {
 public:
  explicit AsioActiveObject(const Executor& executor)
      : detail::LoopActiveObject<AsioActiveObject>("asio"), strand_(asiolib::make_strand(executor)) {}

  bool isCurrentThread() const override { return strand_.running_in_this_thread(); }

  // The strand the items run on, for the host's own work that must not run beside them.
  const asiolib::strand<Executor>& strand() const { return strand_; }

 private:
  friend class detail::LoopActiveObject<AsioActiveObject>;

  // Posts `item` to the strand.
  template <class Payload>
  void post(detail::LoopItem<Payload>&& item) {
    asiolib::post(strand_, std::move(item));
  }

  asiolib::strand<Executor> strand_;
};

// Makes an adapter on `executor`, keeping the executor's own type (no type-erased executor).
template <class Executor>
std::shared_ptr<AsioActiveObject<Executor>> makeAsioActiveObject(const Executor& executor) {
  return std::make_shared<AsioActiveObject<Executor>>(executor);
}

}  // namespace qel::iface::ao::adapters
