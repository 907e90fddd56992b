// A synchronous call from one active object's thread into another registers its wait without an
// allocation of its own: the posted call still makes exactly two (the shared state and the action).
// A refusal allocates nothing either, so it is the same std::system_error when memory runs out.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <system_error>

#include "broker/ActiveObjectInterfaceBroker.h"
#include "tests/support/Bounded.h"
#include "tests/support/CountingAllocator.h"
#include "tests/support/ManualActiveObject.h"

namespace qel::testing {
namespace {

using iface::filemanageri::IFile;

// A file that, when asked, first calls `back` and notes whether that call was refused as a cycle;
// with `outOfMemory` set, every allocation of that call fails.
class CallingBackFile final : public IFile {
 public:
  bool checkNumberAndValue(std::int32_t number, std::int64_t value) override {
    try {
      FailAllocation noMemory(outOfMemory ? 1 : FailAllocation::kEvery, outOfMemory ? FailAllocation::kEvery : 1);
      back->checkNumberAndValue(number, value);
    } catch (const std::system_error& e) {
      refused = e.code() == std::errc::resource_deadlock_would_occur;
    } catch (const std::bad_alloc&) {
      refusedWithBadAlloc = true;
    }
    return true;
  }
  void applyNumberToFile(std::int32_t) override {}

  std::shared_ptr<IFile> back;       // set before use
  bool outOfMemory = false;          // set before use
  bool refused = false;              // written on b's crank, read after it
  bool refusedWithBadAlloc = false;  // likewise
};

class PlainFile final : public IFile {
 public:
  bool checkNumberAndValue(std::int32_t, std::int64_t) override { return true; }
  void applyNumberToFile(std::int32_t) override {}
};

template <class Object>
std::shared_ptr<IFile> stubWrapper(const std::shared_ptr<ManualActiveObject>& own,
                                   const std::shared_ptr<ManualActiveObject>& other, std::shared_ptr<Object> object) {
  auto brokers = iface::filemanageri::MakeActiveObjectInterfaceBrokers(own, other);
  auto stub = brokers->broker->makeFileStub(nullptr, 1, nullptr, brokers, std::move(object));
  return brokers->broker->InterfaceBroker::getFileInstance(stub);
}

class CycleAllocationTest : public ::testing::TestWithParam<bool> {};

TEST_P(CycleAllocationTest, WaitIsRegisteredAndRefusedWithoutAnAllocation) {
  auto a = std::make_shared<ManualActiveObject>();
  auto b = std::make_shared<ManualActiveObject>();
  auto callingBack = std::make_shared<CallingBackFile>();
  callingBack->outOfMemory = GetParam();
  auto fileOnB = stubWrapper(b, a, callingBack);  // b's wrapper knows a's thread as a's
  auto fileOnA = stubWrapper(a, b, std::make_shared<PlainFile>());
  callingBack->back = fileOnA;

  std::size_t allocations = 0;
  ASSERT_TRUE(a->postFunction([&] {
    AllocationCount count;
    EXPECT_TRUE(fileOnB->checkNumberAndValue(1, 2));
    allocations = count.onThisThread();
  }));
  BoundedThread threadOfA([&] { a->runOne(); }, "the thread of a");
  ASSERT_TRUE(waitUntil([&] { return b->queuedItems() == 1; }));
  b->runAll();  // b's call back into a, which waits for b, is refused
  ASSERT_TRUE(threadOfA.finishWithin());

  EXPECT_TRUE(callingBack->refused) << "a's wait for b was not registered";
  EXPECT_FALSE(callingBack->refusedWithBadAlloc) << "the refusal allocated";
  EXPECT_EQ(allocations, 2u) << "the shared state and the action, nothing more";
  EXPECT_EQ(a->postedActions(), 0u) << "the refused call was posted";
  callingBack->back.reset();
}

INSTANTIATE_TEST_SUITE_P(Memory, CycleAllocationTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "OutOfMemory" : "Plenty");
                         });

}  // namespace
}  // namespace qel::testing
