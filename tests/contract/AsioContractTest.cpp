// The active-object contract on the asio adapter: over an io_context run by a pool of threads
// (the adapter's queue makes them one active object), and over a type-erased executor run by one thread;
// built once with standalone asio and, where Boost is installed, once with Boost.Asio.
#if defined(QEL_AO_ASIO_WITH_BOOST)
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#else
#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#endif
#include <memory>
#include <thread>
#include <vector>

#include "adapters/asio/AsioActiveObject.h"
#include "testing/ActiveObjectContract.h"

namespace {

using qel::iface::ao::IActiveObject;
using qel::iface::ao::adapters::AsioActiveObject;
namespace asio = qel::iface::ao::adapters::asiolib;

// An io_context run by `kThreads` threads until the work guard goes.
template <int kThreads, bool kTypeErased>
class AsioLoop {
 public:
  AsioLoop() {
    if constexpr (kTypeErased) {
      activeObject_ = std::make_shared<AsioActiveObject<>>(asio::any_io_executor(context_.get_executor()));
    } else {
      activeObject_ = qel::iface::ao::adapters::makeAsioActiveObject(context_.get_executor());
    }
    for (int i = 0; i < kThreads; ++i) threads_.emplace_back([this] { context_.run(); });
  }
  ~AsioLoop() {
    activeObject_.reset();
    guard_.reset();
    for (std::thread& thread : threads_) thread.join();
  }
  AsioLoop(const AsioLoop&) = delete;
  AsioLoop& operator=(const AsioLoop&) = delete;

  std::shared_ptr<IActiveObject> activeObject() const { return activeObject_; }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(context_);
  std::shared_ptr<IActiveObject> activeObject_;
  std::vector<std::thread> threads_;
};

using AsioPool = AsioLoop<3, false>;
using AsioAnyExecutor = AsioLoop<1, true>;
using AsioLoops = ::testing::Types<AsioPool, AsioAnyExecutor>;

}  // namespace

using namespace qel::iface::ao::contract;
INSTANTIATE_TYPED_TEST_SUITE_P(Asio, ActiveObjectContract, AsioLoops, LoopIndex);
