// The one-shot shared state and its two handles, without an active object.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include "dispatch/SharedState.h"
#include "tests/support/Bounded.h"

namespace {

using qel::proglibs::threading::future;
using qel::proglibs::threading::promise;
using qel::proglibs::threading::detail::shared_state;
using qel::testing::AsyncGet;
using qel::testing::futureErrorCode;

// Per result type: two distinct values, and what a second get() returns after the first one.
template <class T>
struct Values;
template <>
struct Values<bool> {
  static bool first() { return true; }
  static bool second() { return false; }
  static bool afterGet() { return true; }  // copied out: the same again
};
template <>
struct Values<std::string> {
  // Long enough not to fit the small-string buffer, so a copy would be a real copy.
  static std::string first() { return std::string(64, 'a'); }
  static std::string second() { return "second"; }
  static std::string afterGet() { return {}; }  // moved out
};
template <>
struct Values<std::shared_ptr<int>> {
  static std::shared_ptr<int> first() {
    static const auto value = std::make_shared<int>(1);
    return value;
  }
  static std::shared_ptr<int> second() {
    static const auto value = std::make_shared<int>(2);
    return value;
  }
  static std::shared_ptr<int> afterGet() { return nullptr; }  // moved out
};

template <class T>
class SharedStateValues : public ::testing::Test {};
using ValueTypes = ::testing::Types<bool, std::string, std::shared_ptr<int>>;
struct ValueTypeNames {
  template <class T>
  static std::string GetName(int) {
    if (std::is_same_v<T, bool>) return "bool";
    if (std::is_same_v<T, std::string>) return "string";
    return "sharedPtr";
  }
};
TYPED_TEST_SUITE(SharedStateValues, ValueTypes, ValueTypeNames);

// The first result wins: a later value is not stored and is left in the caller's hands, a later
// exception is dropped, and the continuation runs only for the first.
TYPED_TEST(SharedStateValues, FirstResultWinsLaterOnesAreIgnored) {
  using V = Values<TypeParam>;
  auto state = std::make_shared<shared_state<TypeParam>>();
  int continuationRuns = 0;
  state->set_continuation([&] { ++continuationRuns; });

  TypeParam firstValue = V::first();
  state->set_value(std::move(firstValue));
  TypeParam secondValue = V::second();
  state->set_value(std::move(secondValue));
  state->set_exception(std::make_exception_ptr(std::runtime_error("late")));

  EXPECT_EQ(secondValue, V::second()) << "an ignored value must not be moved from";
  EXPECT_EQ(continuationRuns, 1);
  ASSERT_TRUE(state->is_ready());
  EXPECT_EQ(state->get(), V::first());
}

// A value set before anybody waits is returned at once; a second get() moves a string or a
// pointer out again (so finds it empty) and copies a bool again.
TYPED_TEST(SharedStateValues, GetTakesTheValueSetBeforeIt) {
  using V = Values<TypeParam>;
  auto state = std::make_shared<shared_state<TypeParam>>();
  future<TypeParam> result(state);
  promise<TypeParam> producer(state);
  producer.set_value(V::first());
  ASSERT_TRUE(result.is_ready());
  EXPECT_EQ(result.get(), V::first());
  EXPECT_EQ(result.get(), V::afterGet());
}

TEST(SharedState, GetMovesTheStoredStringWithoutCopying) {
  auto state = std::make_shared<shared_state<std::string>>();
  std::string value(100, 'x');
  const char* buffer = value.data();
  state->set_value(std::move(value));
  EXPECT_EQ(state->get().data(), buffer);
}

TEST(SharedState, AVoidStateIsReadyAfterSetValue) {
  auto state = std::make_shared<shared_state<void>>();
  EXPECT_FALSE(state->is_ready());
  state->set_value();
  EXPECT_TRUE(state->is_ready());
  state->get();
}

// A waiter blocked in get() is released by a value, by an exception (the very object that was
// stored) and by a promise dropped unset (broken_promise).
TEST(SharedState, ABlockedWaiterIsWokenByTheValue) {
  auto state = std::make_shared<shared_state<std::string>>();
  promise<std::string> producer(state);
  AsyncGet<std::string> waiter{future<std::string>(std::move(state))};
  producer.set_value(std::string("done"));
  ASSERT_TRUE(waiter.finishWithin());
  ASSERT_TRUE(waiter.result().has_value());
  EXPECT_EQ(*waiter.result(), "done");
}

TEST(SharedState, ABlockedWaiterReceivesTheVeryExceptionObject) {
  auto state = std::make_shared<shared_state<bool>>();
  promise<bool> producer(state);
  AsyncGet<bool> waiter{future<bool>(std::move(state))};
  std::exception_ptr thrown = std::make_exception_ptr(std::runtime_error("boom"));
  const std::exception* original = nullptr;
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    original = &e;
  }
  producer.set_exception(thrown);
  ASSERT_TRUE(waiter.finishWithin());
  ASSERT_TRUE(waiter.error());
  try {
    std::rethrow_exception(waiter.error());
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(&e, original);
    EXPECT_STREQ(e.what(), "boom");
  }
}

TEST(SharedState, ABlockedWaiterGetsBrokenPromiseWhenThePromiseIsDroppedUnset) {
  auto state = std::make_shared<shared_state<void>>();
  auto producer = std::make_unique<promise<void>>(state);
  AsyncGet<void> waiter{future<void>(std::move(state))};
  producer.reset();
  ASSERT_TRUE(waiter.finishWithin());
  EXPECT_EQ(futureErrorCode(waiter.error()), std::future_errc::broken_promise);
}

TEST(SharedState, APromiseAssignedOverBreaksItsOldState) {
  auto first = std::make_shared<shared_state<bool>>();
  auto second = std::make_shared<shared_state<bool>>();
  promise<bool> producer(first);
  producer = promise<bool>(second);
  ASSERT_TRUE(first->is_ready());
  EXPECT_THROW(first->get(), std::future_error);
  EXPECT_FALSE(second->is_ready());
  producer.set_value(true);
  EXPECT_TRUE(second->get());
}

// A promise hands over one result; after that (or after a move) it has no state, and using it
// again is an error, not a silent second write.
TEST(SharedState, APromiseUsedTwiceThrowsNoState) {
  auto state = std::make_shared<shared_state<bool>>();
  promise<bool> producer(state);
  producer.set_value(true);
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      if (attempt == 0) {
        producer.set_value(false);
      } else {
        producer.set_exception(std::make_exception_ptr(std::runtime_error("late")));
      }
      ADD_FAILURE() << "a used promise accepted a second result";
    } catch (const std::future_error& e) {
      EXPECT_EQ(e.code(), std::make_error_code(std::future_errc::no_state));
    }
  }
  promise<bool> moved(std::move(producer));
  EXPECT_THROW(moved.set_value(false), std::future_error);
  EXPECT_TRUE(state->get());
}

TEST(SharedState, ADefaultFutureHasNoState) {
  future<bool> empty;
  EXPECT_FALSE(empty.valid());
  EXPECT_FALSE(empty.is_ready());
  EXPECT_THROW(empty.get(), std::future_error);
  EXPECT_THROW(empty.then([] {}), std::future_error);
}

// The promise lets go of the state as soon as it has handed its result over, so the state
// lives only as long as the future; with the future dropped first (fire and forget) the stored
// value is freed right away.
TEST(SharedState, AHandedOverResultLivesOnlyAsLongAsTheFuture) {
  for (bool keepFuture : {true, false}) {
    SCOPED_TRACE(keepFuture ? "future kept" : "future dropped first");
    auto state = std::make_shared<shared_state<std::shared_ptr<int>>>();
    std::weak_ptr<shared_state<std::shared_ptr<int>>> watch = state;
    auto result = std::make_unique<future<std::shared_ptr<int>>>(state);
    promise<std::shared_ptr<int>> producer(std::move(state));
    if (!keepFuture) result.reset();
    auto value = std::make_shared<int>(7);
    std::weak_ptr<int> valueWatch = value;
    producer.set_value(std::move(value));
    EXPECT_EQ(watch.expired(), !keepFuture);
    EXPECT_EQ(valueWatch.expired(), !keepFuture);
    result.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(valueWatch.expired());
  }
}

}  // namespace
