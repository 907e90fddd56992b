// Memory running out on an active object's thread while it runs a release that takes a chain of
// objects with it: over the loopback, the proxy-side wrapper's release on the proxy active object
// drops the IPC proxy, which drops the connection, which drops the stub, whose wrapper then posts
// the release of the implementation to the stub active object. Every allocation of that item is
// failed in turn, then all of them. The implementation is released exactly once, on the stub
// active object's thread, or on the proxy active object's thread where the post failed; nothing
// the host made stays alive, nothing leaks (AddressSanitizer), nobody hangs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "broker/ActiveObjectInterfaceBroker.h"
#include "external/ConnectionHandler.h"
#include "external/IFile.h"
#include "tests/reliability/HostActiveObject.h"
#include "tests/support/Bounded.h"
#include "tests/support/CountingAllocator.h"

namespace qel::testing {
namespace {

using iface::filemanageri::IFile;
using proglibs::ipc2::ConnectionHandler;

// Where an object was destroyed and how often, recorded without allocating.
struct Whereabouts {
  std::atomic<int> times{0};
  std::atomic<std::thread::id> on{};
};

class CountedFile final : public IFile {
 public:
  explicit CountedFile(std::shared_ptr<Whereabouts> whereabouts) : whereabouts_(std::move(whereabouts)) {}
  ~CountedFile() override {
    whereabouts_->on = std::this_thread::get_id();
    ++whereabouts_->times;
  }
  bool checkNumberAndValue(std::int32_t number, std::int64_t value) override { return number == value; }
  void applyNumberToFile(std::int32_t) override {}

 private:
  std::shared_ptr<Whereabouts> whereabouts_;
};

// Gives up on a release that still allocates after this many faults.
constexpr std::size_t kMostFaults = 200;

// One round: builds the world, drops the host's references and lets the release fail the
// allocations `fail` makes on the proxy active object's thread. Returns how many it failed.
std::size_t releaseChainRound(std::size_t nth, std::size_t count) {
  auto armed = std::make_shared<std::atomic<bool>>(false);
  auto faults = std::make_shared<std::atomic<std::size_t>>(0);
  auto released = std::make_shared<Gate>();
  auto stubAo = std::make_shared<HostActiveObject>();
  auto proxyAo = std::make_shared<HostActiveObject>([=](std::function<void()>& item) {
    if (!armed->load()) return item();
    {
      FailAllocation fail(nth, count);
      item();
      item = nullptr;  // what the item held goes inside the scope too
      *faults += fail.failed();
    }
    released->open();
  });
  const std::thread::id stubThread = threadOf(*stubAo), proxyThread = threadOf(*proxyAo);
  auto brokers = iface::filemanageri::MakeActiveObjectInterfaceBrokers(stubAo, proxyAo);
  auto connection = std::make_shared<ConnectionHandler>();
  auto whereabouts = std::make_shared<Whereabouts>();
  auto stub =
      brokers->broker->makeFileStub(nullptr, 20, connection, brokers, std::make_shared<CountedFile>(whereabouts));
  auto file = std::dynamic_pointer_cast<IFile>(brokers->broker->makeFileProxy(20, connection, brokers));
  EXPECT_TRUE(file && file->checkNumberAndValue(2, 2));
  std::vector<std::weak_ptr<void>> made{stubAo, proxyAo, brokers, connection};

  stub.reset();
  brokers.reset();
  connection.reset();
  stubAo.reset();
  proxyAo.reset();
  armed->store(true);
  file.reset();  // the release, posted to the proxy active object, takes everything with it

  mustNotHang(released->wait(), "the release on the proxy active object");
  EXPECT_TRUE(waitUntil([&] { return whereabouts->times.load() > 0; })) << "the file was never released";
  EXPECT_TRUE(waitUntil([&] {
    return std::all_of(made.begin(), made.end(), [](const std::weak_ptr<void>& w) { return w.expired(); });
  })) << "something the host made is still alive";
  EXPECT_EQ(whereabouts->times.load(), 1);
  const std::thread::id on = whereabouts->on.load();
  if (faults->load() == 0) {
    EXPECT_EQ(on, stubThread) << "released elsewhere without a fault";
  } else {
    EXPECT_TRUE(on == stubThread || on == proxyThread) << "released on neither active object's thread";
  }
  return faults->load();
}

TEST(ReleaseChainFaults, EveryAllocationOfTheProxyThreadFailedInTurnThenAll) {
  std::size_t nth = 1;
  for (; nth <= kMostFaults; ++nth) {
    SCOPED_TRACE("allocation " + std::to_string(nth) + " failed");
    if (releaseChainRound(nth, 1) == 0 || ::testing::Test::HasFailure()) break;
  }
#if defined(__GLIBCXX__)
  // With libstdc++ the chain allocates on the proxy thread, so a fault is met; with libc++ it
  // allocates nothing there, and every round meets none.
  EXPECT_GT(nth, 1u) << "the release chain allocates nothing: no fault was met";
#endif
  EXPECT_LE(nth, kMostFaults) << "the release chain still allocates after " << kMostFaults << " faults";
  SCOPED_TRACE("every allocation failed");
  releaseChainRound(1, FailAllocation::kEvery);
}

}  // namespace
}  // namespace qel::testing
