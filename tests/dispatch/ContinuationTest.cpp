// Continuations on the shared state: registration through future::then and the continuation
// step that the first result runs.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "dispatch/SharedState.h"
#include "tests/support/Bounded.h"
#include "tests/support/ManualActiveObject.h"

namespace {

using qel::proglibs::threading::future;
using qel::proglibs::threading::promise;
using qel::proglibs::threading::detail::shared_state;
using qel::testing::AsyncGet;
using qel::testing::BoundedThread;
using qel::testing::futureErrorCode;
using qel::testing::Gate;

using Executor = std::function<void(std::function<void()>)>;

// How the state becomes ready, relative to the registration.
enum class Trigger { Value, Exception, BrokenPromise, ReadyBeforeRegistration };

struct StepCase {
  const char* name;
  Trigger trigger;
  bool withExecutor;
};

// What the continuation saw when it ran. Written by the running thread, read by the test after
// that thread was joined.
struct Seen {
  int runs = 0;
  int executorCalls = 0;
  bool insideExecutor = false;
  bool ranInsideExecutor = false;
  bool executorSawReady = false;
  std::thread::id thread;
  bool sawReady = false;
  std::optional<bool> value;
  std::exception_ptr error;
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class ContinuationStep : public ::testing::TestWithParam<StepCase> {};

// Whichever way the state becomes ready, the continuation runs exactly once: on the thread that
// made it ready, or at once on the registering thread when it was ready before; through the
// executor when there is one. It may lock the same state again (is_ready, get) and sees the
// result through the future it is handed. A later set_value runs nothing, and the continuation
// is released after it ran, so the state it holds is not kept alive by it.
TEST_P(ContinuationStep, RunsOnceOnTheReadyingThreadAndSeesTheResult) {
  const StepCase& c = GetParam();
  auto state = std::make_shared<shared_state<bool>>();
  std::weak_ptr<shared_state<bool>> watch = state;
  future<bool> result(state);
  auto producer = std::make_unique<promise<bool>>(state);

  Seen seen;
  std::function<void(future<bool>)> continuation = [&seen](future<bool> again) {
    ++seen.runs;
    seen.thread = std::this_thread::get_id();
    seen.ranInsideExecutor = seen.insideExecutor;
    seen.sawReady = again.is_ready();
    try {
      seen.value = again.get();
    } catch (...) {
      seen.error = std::current_exception();
    }
  };
  Executor executor;
  if (c.withExecutor) {
    executor = [&seen, again = state.get()](std::function<void()> next) {
      ++seen.executorCalls;
      seen.executorSawReady = again->is_ready();
      seen.insideExecutor = true;
      next();
      seen.insideExecutor = false;
    };
  }

  // Handed over by exchange: a moved-from std::function need not be empty (libc++ keeps a copy of
  // a small callable), and the test's own copy would keep the state alive.
  std::thread::id expectedThread;
  if (c.trigger == Trigger::ReadyBeforeRegistration) {
    producer->set_value(true);
    BoundedThread registrar([&] {
      expectedThread = std::this_thread::get_id();
      result.then(std::exchange(continuation, nullptr), std::exchange(executor, nullptr));
    });
    ASSERT_TRUE(registrar.finishWithin());
  } else {
    result.then(std::exchange(continuation, nullptr), std::exchange(executor, nullptr));
    EXPECT_EQ(seen.runs, 0) << "registration on a state that is not ready must not run it";
    BoundedThread setter([&] {
      expectedThread = std::this_thread::get_id();
      switch (c.trigger) {
        case Trigger::Value:
          producer->set_value(true);
          break;
        case Trigger::Exception:
          producer->set_exception(std::make_exception_ptr(std::runtime_error("failed")));
          break;
        default:
          producer.reset();
          break;
      }
    });
    ASSERT_TRUE(setter.finishWithin()) << "set_value deadlocked against its own continuation";
  }

  EXPECT_EQ(seen.runs, 1);
  EXPECT_EQ(seen.thread, expectedThread);
  EXPECT_EQ(seen.executorCalls, c.withExecutor ? 1 : 0);
  EXPECT_EQ(seen.ranInsideExecutor, c.withExecutor);
  if (c.withExecutor) {
    EXPECT_TRUE(seen.executorSawReady);
  }
  EXPECT_TRUE(seen.sawReady);
  switch (c.trigger) {
    case Trigger::Value:
    case Trigger::ReadyBeforeRegistration:
      EXPECT_EQ(seen.value, std::optional<bool>(true));
      break;
    case Trigger::Exception:
      ASSERT_TRUE(seen.error);
      EXPECT_THROW(std::rethrow_exception(seen.error), std::runtime_error);
      break;
    case Trigger::BrokenPromise:
      EXPECT_EQ(futureErrorCode(seen.error), std::future_errc::broken_promise);
      break;
  }

  state->set_value(false);
  EXPECT_EQ(seen.runs, 1) << "a second set_value must not run the continuation again";
  EXPECT_EQ(seen.executorCalls, c.withExecutor ? 1 : 0);

  producer.reset();
  state.reset();
  result = future<bool>();
  EXPECT_TRUE(watch.expired()) << "the continuation (holding the future) was kept after it ran";
}

INSTANTIATE_TEST_SUITE_P(
    AllTriggers, ContinuationStep,
    ::testing::Values(StepCase{"Value", Trigger::Value, false}, StepCase{"ValueViaExecutor", Trigger::Value, true},
                      StepCase{"Exception", Trigger::Exception, false},
                      StepCase{"ExceptionViaExecutor", Trigger::Exception, true},
                      StepCase{"BrokenPromise", Trigger::BrokenPromise, false},
                      StepCase{"BrokenPromiseViaExecutor", Trigger::BrokenPromise, true},
                      StepCase{"ReadyBeforeRegistration", Trigger::ReadyBeforeRegistration, false},
                      StepCase{"ReadyBeforeRegistrationViaExecutor", Trigger::ReadyBeforeRegistration, true}),
    [](const ::testing::TestParamInfo<StepCase>& info) { return std::string(info.param.name); });

// The waiter is signalled and the lock released before the continuation runs: a continuation
// that waits for the waiter to return from get() is not left waiting.
TEST(Continuation, RunsAfterTheWaiterWasWokenAndCanRunBesideIt) {
  auto state = std::make_shared<shared_state<std::string>>();
  promise<std::string> producer(state);
  future<std::string> result(std::move(state));
  Gate waiterReturned;
  std::string received;
  bool waiterWasBackFirst = false;

  result.then([&] { waiterWasBackFirst = waiterReturned.wait(); });
  BoundedThread waiter([&] {
    received = result.get();
    waiterReturned.open();
  });
  producer.set_value(std::string("value"));  // returns only after the continuation returned

  EXPECT_TRUE(waiterWasBackFirst);
  ASSERT_TRUE(waiter.finishWithin());
  EXPECT_EQ(received, "value");
}

// One handle per state: a future cannot be copied, so two threads cannot wait on one state. What
// a continuation needs it is handed, as a future of the ready state: a waiter in get() and the
// continuation both return, and the string goes to exactly one of them.
static_assert(!std::is_copy_constructible_v<future<std::string>> && !std::is_copy_assignable_v<future<std::string>>,
              "a copy of a future would be a second waiter on one state");

TEST(Continuation, AWaiterAndAContinuationOnOneStateBothReturn) {
  auto state = std::make_shared<shared_state<std::string>>();
  promise<std::string> producer(state);
  future<std::string> result(std::move(state));
  std::string fromContinuation;
  bool continuationSawReady = false;
  result.then([&](future<std::string> ready) {
    continuationSawReady = ready.is_ready();
    fromContinuation = ready.get();
  });
  AsyncGet<std::string> waiter(std::move(result));
  producer.set_value(std::string(64, 'v'));
  ASSERT_TRUE(waiter.finishWithin());
  ASSERT_TRUE(waiter.result().has_value());
  EXPECT_TRUE(continuationSawReady);
  EXPECT_EQ(*waiter.result() + fromContinuation, std::string(64, 'v'));
}

// The executor decides where the continuation runs: here it posts it to an active object, so the
// setting thread only queues it and the active object's thread runs it.
TEST(Continuation, AnExecutorCanRunItOnAnActiveObject) {
  auto activeObject = std::make_shared<qel::testing::ManualActiveObject>();
  auto state = std::make_shared<shared_state<bool>>();
  promise<bool> producer(state);
  future<bool> result(std::move(state));
  int runs = 0;
  bool onActiveObject = false;

  result.then(
      [&] {
        ++runs;
        onActiveObject = activeObject->isCurrentThread();
      },
      [activeObject](std::function<void()> next) { activeObject->postFunction(next); });
  producer.set_value(true);

  EXPECT_EQ(runs, 0);
  EXPECT_EQ(activeObject->queuedItems(), 1u);
  EXPECT_EQ(activeObject->runAll(), 1u);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(onActiveObject);
  EXPECT_TRUE(result.get());
}

// Tracks the destruction of the function that holds it.
struct DestructionProbe {
  std::vector<std::string>* log;
  std::string name;
  DestructionProbe(std::vector<std::string>* log, std::string name) : log(log), name(std::move(name)) {}
  DestructionProbe(const DestructionProbe& other) = default;
  ~DestructionProbe() {
    if (log) log->push_back(name);
  }
};

// set_value does not call the continuation itself when there is an executor, and releases both
// before it returns, the continuation first (an executor that keeps nothing drops it).
TEST(Continuation, BothFunctionsAreReleasedBySetValueContinuationFirst) {
  auto state = std::make_shared<shared_state<bool>>();
  std::vector<std::string> destroyed;
  int runs = 0;
  int executorCalls = 0;
  {
    auto continuationProbe = std::make_shared<DestructionProbe>(&destroyed, "continuation");
    auto executorProbe = std::make_shared<DestructionProbe>(&destroyed, "executor");
    state->set_continuation([&runs, continuationProbe] { ++runs; },
                            [&executorCalls, executorProbe](std::function<void()>) { ++executorCalls; });
  }
  EXPECT_TRUE(destroyed.empty()) << "the state holds both until it is ready";
  state->set_value(true);
  EXPECT_EQ(executorCalls, 1);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(destroyed, (std::vector<std::string>{"continuation", "executor"}));
}

// An exception from the continuation or the executor leaves set_value only after the value is
// stored and the waiter woken; everything it held is released. A promise dropped unset swallows
// it (a destructor reports nothing) and the waiter still learns of the broken promise.
TEST(Continuation, AThrowingStepLeavesTheResultDeliveredToTheWaiter) {
  struct Case {
    const char* name;
    bool throwInExecutor;
    bool breakPromise;
  };
  for (const Case& c : {Case{"continuation throws", false, false}, Case{"executor throws", true, false},
                        Case{"continuation throws on a broken promise", false, true}}) {
    SCOPED_TRACE(c.name);
    auto state = std::make_shared<shared_state<bool>>();
    auto producer = std::make_unique<promise<bool>>(state);
    future<bool> result(state);
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> heldWatch = held;
    Executor executor;
    if (c.throwInExecutor) {
      executor = [held](std::function<void()>) { throw std::runtime_error("executor failed"); };
    }
    result.then([held] { throw std::runtime_error("continuation failed"); }, std::exchange(executor, nullptr));
    held.reset();
    AsyncGet<bool> waiter(std::move(result));

    if (c.breakPromise) {
      EXPECT_NO_THROW(producer.reset());
    } else {
      try {
        producer->set_value(true);
        ADD_FAILURE() << "the exception of the step did not leave set_value";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), c.throwInExecutor ? "executor failed" : "continuation failed");
      }
    }
    EXPECT_TRUE(heldWatch.expired());
    EXPECT_TRUE(state->is_ready());
    ASSERT_TRUE(waiter.finishWithin());
    if (c.breakPromise) {
      EXPECT_EQ(futureErrorCode(waiter.error()), std::future_errc::broken_promise);
    } else {
      EXPECT_FALSE(waiter.error());
      EXPECT_EQ(waiter.result(), std::optional<bool>(true));
    }
  }
}

// One continuation per state: a second registration is refused with a clear error, before or
// after the state is ready, and the first one stays in charge. An empty continuation is refused
// without using up the registration.
TEST(Continuation, ASecondRegistrationIsRefusedAndTheFirstIsKept) {
  auto state = std::make_shared<shared_state<bool>>();
  future<bool> result(state);
  int first = 0;
  int second = 0;

  EXPECT_THROW(result.then(std::function<void()>()), std::invalid_argument);
  result.then([&] { ++first; });
  try {
    result.then([&] { ++second; });
    ADD_FAILURE() << "a second registration was accepted";
  } catch (const std::logic_error& e) {
    EXPECT_NE(std::string(e.what()).find("registered already"), std::string::npos) << e.what();
  }
  state->set_value(true);
  EXPECT_THROW(result.then([&] { ++second; }), std::logic_error);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
}

}  // namespace
