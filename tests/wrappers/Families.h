// The interface families as every family-wide test sees them: one traits struct per family, naming
// every operation of its interface, and the one list of families (FamilyList) that the
// wrapper-behaviour, arguments, allocation, fault-injection, misuse and stress tests all draw
// from. A family added to FamilyList is covered by all of them, on both sides (stub and proxy) and
// both paths (posted and direct).
//
// A family derives from FamilyBase<itself> and gives (QEL_FAMILY_BROKER_OPERATIONS writes the
// first two from the interface's stem):
// - its interface, its recording fake (tests/support/Fakes.h) and its name;
// - the broker's three operations, checked at compile time to be overridden by
//   ActiveObjectInterfaceBroker, and the base broker's get-instance (which, for a stub of this
//   broker, returns the stub-side wrapper itself);
// - operations(): every operation of the interface in declaration order, each named as its fake
//   logs it and marked a notification (returns once posted) or synchronous (returns the wrapped
//   call's result): `operation<&Interface::op>("op")` or `notification<&Interface::op>("op")`.
//   Everything else follows from the operation's own types: the arguments a call passes and the
//   results a fake hands back (Arguments, made by type: tests/support/Samples.h), what the
//   wrapped object must receive, what a posted call copies.
//   The first one is the family's representative call, used where one call per family suffices.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#if defined(__GLIBCXX__) || defined(_LIBCPP_VERSION)
#include <cxxabi.h>
#endif

#include "broker/ActiveObjectInterfaceBroker.h"
#include "external/InterfaceBroker.h"
#include "standins/filemanageri/Testing.h"
#include "tests/support/ByType.h"
#include "tests/support/Fakes.h"
#include "tests/support/Samples.h"

namespace qel::testing {
namespace families {

using iface::filemanageri::ActiveObjectInterfaceBroker;
using iface::filemanageri::IFile;
using iface::filemanageri::IFilemanager;
using iface::filemanageri::IFileRecoveryListener;
using iface::filemanageri::IFileRecoverySession;
using iface::filemanageri::IFilesRecoveredListener;
using iface::filemanageri::InterfaceBroker;
using iface::filemanageri::InterfaceBrokers;
using iface::filemanageri::RecoveredFile;
using proglibs::ipc2::ConnectionHandler;
using proglibs::ipc2::IProxy;
using proglibs::ipc2::IStub;
using ConnectionRef = std::shared_ptr<ConnectionHandler>;
using BrokersRef = std::shared_ptr<InterfaceBrokers>;

// What a caller hands to the operations, and what the wrapped object hands back, by type: the
// argument of type T at a parameter's position, and the result of type R, each made on first use
// from its sample (tests/support/Samples.h): `arguments` for every argument, `results` for every
// result. handBack gives a fake the results made so far (families::handBack<F> makes those of
// every operation of F first). A copy has equal values and points to the same objects.
// Threads: every member may be used from any thread (one mutex guards the values); a value keeps
// its address for the record's life.
class Arguments {
 public:
  explicit Arguments(Sample arguments = Sample::kDefault, Sample results = Sample::kDefault)
      : argumentSample_(arguments), resultSample_(results) {}
  Arguments(const Arguments& other) {
    std::lock_guard<std::mutex> lock(other.mutex_);
    argumentSample_ = other.argumentSample_;
    resultSample_ = other.resultSample_;
    arguments_ = other.arguments_;
    results_ = other.results_;
  }
  Arguments& operator=(const Arguments& other) {
    if (this != &other) {
      std::scoped_lock lock(mutex_, other.mutex_);
      argumentSample_ = other.argumentSample_;
      resultSample_ = other.resultSample_;
      arguments_ = other.arguments_;
      results_ = other.results_;
    }
    return *this;
  }
  ~Arguments() = default;

  // The argument of type T at parameter `position`.
  template <class T>
  T& argument(std::size_t position) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return arguments_.findOrMake<T>(position, [&] { return SampleOf<T>::make(argumentSample_, position); });
  }
  // The result of type R that the wrapped object hands back and a call must return.
  template <class R>
  R& result() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_.findOrMake<R>(0, [&] { return SampleOf<R>::make(resultSample_, kResultPosition); });
  }
  // Makes `fake` hand back every result made so far.
  void handBack(FakeBase& fake) const {
    std::lock_guard<std::mutex> lock(mutex_);
    fake.setResults(results_);
  }
  // Every argument made here takes the value `other` has of its type and position (which must
  // have made it).
  void overwriteArgumentsFrom(const Arguments& other) {
    if (this == &other) return;
    std::scoped_lock lock(mutex_, other.mutex_);
    arguments_.overwriteFrom(other.arguments_);
  }
  // The same arguments, of equal values (results are not compared).
  bool operator==(const Arguments& other) const {
    if (this == &other) return true;
    std::scoped_lock lock(mutex_, other.mutex_);
    return arguments_ == other.arguments_;
  }
  bool operator!=(const Arguments& other) const { return !(*this == other); }
  // The use count of every shared pointer among the arguments.
  std::vector<long> references() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return arguments_.references();
  }

 private:
  mutable std::mutex mutex_;
  Sample argumentSample_;
  Sample resultSample_;
  mutable ValuesByType arguments_;  // guarded by mutex_
  mutable ValuesByType results_;    // guarded by mutex_
};

// One call of an operation, its arguments taken from an Arguments before the call: the copies a
// caller makes of the arguments it passes by value are made here, so that a test counting the
// call's allocations does not count them. Made by Operation::prepare; it owns those copies, and
// the Arguments it came from must outlive it (the arguments passed by reference are that
// record's). Used by one thread at a time; call() blocks as long as the call does (a posted
// synchronous call until it ran). Destroying it drops the copies it still holds.
template <class I>
class PreparedCall {
 public:
  struct Held {
    virtual ~Held() = default;
    virtual void call(I& target) = 0;
    virtual bool callAndMatch(I& target) = 0;
    virtual void holdAsPosted() = 0;
    virtual void release() = 0;
  };
  explicit PreparedCall(std::unique_ptr<Held> held) : held_(std::move(held)) {}

  // Makes the call, once, and checks its result against the one the Arguments give.
  void call(I& target) { held_->call(target); }
  // Makes the call, once; true when it returned the result the Arguments give. For threads that
  // must not report through the test framework (which allocates for a failure).
  bool callAndMatch(I& target) { return held_->callAndMatch(target); }
  // Constructs and destroys what a posted call holds of these arguments, as the wrapper does: a
  // copy of each argument passed by reference, a move of each passed by value (moved back
  // after). A test counts the allocations of this to know what a posted call must copy.
  void holdAsPosted() { held_->holdAsPosted(); }
  // Drops the caller's own copies of the arguments it passes by value, as a caller whose call has
  // returned may.
  void release() { held_->release(); }

 private:
  std::unique_ptr<Held> held_;
};

// One operation of interface I, made by operation<&I::op>("op") or notification<&I::op>("op").
template <class I>
struct Operation {
  const char* name;   // as the fake logs it
  bool notification;  // its caller returns once it is posted
  // The operation's type without its class, R(P...): operations of one shape have the same.
  const std::type_info* shape;
  // The parameters taken by reference (strings, lists): a posted call copies what they refer to,
  // a direct one passes the caller's own object.
  std::vector<std::size_t> byReference;
  // The parameters that take a std::shared_ptr<void> (an object handed over).
  std::vector<std::size_t> objects;

  // Makes every argument and the result of this operation in `arguments`.
  void (*make)(const Arguments& arguments);
  // The call with `arguments` (see PreparedCall).
  PreparedCall<I> (*prepareCall)(const char* name, const Arguments& arguments);
  // The integers and flags the wrapped object must receive, in parameter order.
  std::vector<std::int64_t> (*integers)(const Arguments& arguments);
  // Checks every other argument the wrapped object received (the values of its strings and
  // lists, the pointers of its objects) in its last call but `fromEnd`, against `arguments`.
  void (*checkReceived)(const FakeBase::Received& received, const Arguments& arguments, std::size_t fromEnd);
  // Copies, then drops, what `fake` hands back for this operation: the fake's own allocation.
  void (*copyResultOf)(const FakeBase& fake);
  // Where the argument at `position` lies in `arguments`.
  const void* (*argumentAt)(const Arguments& arguments, std::size_t position);

  PreparedCall<I> prepare(const Arguments& arguments) const { return prepareCall(name, arguments); }
  // Makes the call with `arguments` and checks its result.
  void call(I& target, const Arguments& arguments) const { prepare(arguments).call(target); }
  void check(const FakeBase::Received& received, const Arguments& arguments, std::size_t fromEnd = 0) const {
    checkReceived(received, arguments, fromEnd);
  }
};

namespace detail {

// Lets the compiler assume `made` is read, so that it cannot leave out the copy behind it.
inline void keep(const void* made) { asm volatile("" : : "r"(made) : "memory"); }

template <auto Member, class = typename OperationTypes<decltype(Member)>::Parameters,
          class = std::make_index_sequence<OperationTypes<decltype(Member)>::kArity>>
struct Describe;

template <auto Member, class... P, std::size_t... N>
struct Describe<Member, std::tuple<P...>, std::index_sequence<N...>> {
  using Types = OperationTypes<decltype(Member)>;
  using I = typename Types::Interface;
  using R = typename Types::Result;

  // What a caller holds of one argument: its own object for a reference parameter, its copy for a
  // value parameter.
  template <class Q>
  struct Reference {
    std::decay_t<Q>* object;
  };
  template <class Q>
  using Held = std::conditional_t<std::is_reference_v<Q>, Reference<Q>, std::decay_t<Q>>;

  using Expected = std::conditional_t<std::is_void_v<R>, const void*, const R*>;

  class Prepared final : public PreparedCall<I>::Held {
   public:
    Prepared(const char* name, const Arguments& arguments)
        : name_(name), expected_(expectedResult(arguments)), held_(hold<P>(arguments, N)...) {}

    void call(I& target) override {
      auto invoke = [&target](Held<P>&... held) -> R { return (target.*Member)(pass<P>(held)...); };
      if constexpr (std::is_void_v<R>) {
        std::apply(invoke, held_);
      } else {
        const R result = std::apply(invoke, held_);
        EXPECT_EQ(result, *expected_) << name_ << " did not hand back what the wrapped object returned";
      }
    }
    bool callAndMatch(I& target) override {
      auto invoke = [&target](Held<P>&... held) -> R { return (target.*Member)(pass<P>(held)...); };
      if constexpr (std::is_void_v<R>) {
        std::apply(invoke, held_);
        return true;
      } else {
        return std::apply(invoke, held_) == *expected_;
      }
    }
    void holdAsPosted() override { (holdOne<P>(std::get<N>(held_)), ...); }
    void release() override { (releaseOne<P>(std::get<N>(held_)), ...); }

   private:
    static Expected expectedResult(const Arguments& arguments) {
      if constexpr (std::is_void_v<R>) {
        return nullptr;
      } else {
        return &arguments.result<R>();
      }
    }
    template <class Q>
    static Held<Q> hold(const Arguments& arguments, std::size_t position) {
      auto& value = arguments.argument<std::decay_t<Q>>(position);
      if constexpr (std::is_reference_v<Q>) {
        return Reference<Q>{&value};
      } else {
        return value;
      }
    }
    template <class Q>
    static decltype(auto) pass(Held<Q>& held) {
      if constexpr (std::is_reference_v<Q>) {
        return static_cast<std::decay_t<Q>&>(*held.object);
      } else {
        return std::move(held);
      }
    }
    template <class Q>
    static void holdOne(Held<Q>& held) {
      if constexpr (std::is_reference_v<Q>) {
        const std::decay_t<Q> copy(*held.object);
        keep(&copy);
      } else {
        std::decay_t<Q> moved(std::move(held));
        keep(&moved);
        held = std::move(moved);
      }
    }
    template <class Q>
    static void releaseOne(Held<Q>& held) {
      if constexpr (!std::is_reference_v<Q>) held = std::decay_t<Q>(SampleOf<std::decay_t<Q>>::make(Sample::kLeast, 0));
    }

    const char* name_;
    Expected expected_;  // the result the Arguments give
    std::tuple<Held<P>...> held_;
  };

  static void make(const Arguments& arguments) {
    (static_cast<void>(arguments.argument<std::decay_t<P>>(N)), ...);
    if constexpr (!std::is_void_v<R>) static_cast<void>(arguments.result<R>());
  }
  static PreparedCall<I> prepare(const char* name, const Arguments& arguments) {
    return PreparedCall<I>(std::make_unique<Prepared>(name, arguments));
  }
  static std::vector<std::int64_t> integers(const Arguments& arguments) {
    std::vector<std::int64_t> values;
    const auto add = [&](auto* type, std::size_t position) {
      using T = std::remove_pointer_t<decltype(type)>;
      if constexpr (kIsInteger<T>) values.push_back(static_cast<std::int64_t>(arguments.argument<T>(position)));
    };
    (add(static_cast<std::decay_t<P>*>(nullptr), N), ...);
    static_cast<void>(add);
    return values;
  }
  static void checkReceived(const FakeBase::Received& received, const Arguments& arguments, std::size_t fromEnd) {
    constexpr std::size_t objectCount = (std::size_t{IsSharedPointer<std::decay_t<P>>::value} + ... + 0);
    std::size_t object = 0;
    const auto checkOne = [&](auto* type, std::size_t position) {
      using T = std::remove_pointer_t<decltype(type)>;
      if constexpr (kIsInteger<T>) {
        return;
      } else if constexpr (IsSharedPointer<T>::value) {
        const std::size_t back = (fromEnd + 1) * objectCount - object++;
        if (received.objects.size() < back) {
          ADD_FAILURE() << "the object argument " << position << " was not received";
          return;
        }
        EXPECT_EQ(received.objects[received.objects.size() - back],
                  static_cast<const void*>(arguments.argument<T>(position).get()))
            << "another object arrived as argument " << position;
      } else {
        const T* got = received.template last<T>(position, fromEnd);
        if (got == nullptr) {
          ADD_FAILURE() << "argument " << position << " was not received (or the fake did not copy it)";
          return;
        }
        EXPECT_TRUE(*got == arguments.argument<T>(position)) << "argument " << position << " arrived changed";
      }
    };
    (checkOne(static_cast<std::decay_t<P>*>(nullptr), N), ...);
    static_cast<void>(checkOne);
  }
  static void copyResultOf(const FakeBase& fake) {
    if constexpr (!std::is_void_v<R>) {
      const R copy = fake.resultOf<R>();
      keep(&copy);
    }
  }
  static const void* argumentAt(const Arguments& arguments, std::size_t position) {
    const void* found = nullptr;
    const auto at = [&](auto* type, std::size_t candidate) {
      using T = std::remove_pointer_t<decltype(type)>;
      if (candidate == position) found = &arguments.argument<T>(position);
    };
    (at(static_cast<std::decay_t<P>*>(nullptr), N), ...);
    static_cast<void>(at);
    return found;
  }
  static std::vector<std::size_t> positionsWhere(std::initializer_list<bool> flags) {
    std::vector<std::size_t> positions;
    std::size_t position = 0;
    for (bool flag : flags) {
      if (flag) positions.push_back(position);
      ++position;
    }
    return positions;
  }

  static Operation<I> describe(const char* name, bool notification) {
    return {name,
            notification,
            &typeid(typename Types::Shape),
            positionsWhere({(std::is_reference_v<P> && !kIsInteger<std::decay_t<P>>)...}),
            positionsWhere({std::is_same_v<std::decay_t<P>, std::shared_ptr<void>>...}),
            &make,
            &prepare,
            &integers,
            &checkReceived,
            &copyResultOf,
            &argumentAt};
  }
};

}  // namespace detail

// A synchronous operation: its caller waits for it and gets its result.
template <auto Member>
Operation<typename OperationTypes<decltype(Member)>::Interface> operation(const char* name) {
  return detail::Describe<Member>::describe(name, false);
}
// A notification: its caller returns once it is posted.
template <auto Member>
Operation<typename OperationTypes<decltype(Member)>::Interface> notification(const char* name) {
  static_assert(std::is_void_v<typename OperationTypes<decltype(Member)>::Result>,
                "only an operation without a result can be a notification");
  return detail::Describe<Member>::describe(name, true);
}

template <class F>
using OperationOf = Operation<typename F::Interface>;

// Family F's operations, made once.
template <class F>
const std::vector<OperationOf<F>>& operationsOf() {
  static const std::vector<OperationOf<F>> operations = F::operations();
  return operations;
}

// The arguments and results of calls that use the defaults, one record for the whole test binary,
// holding every argument and result of every family, so that a check sees the very object the
// call was given (defined below the family list).
inline const Arguments& defaultArguments();

// Makes every result of F's operations in `arguments` and has `fake` hand them back.
template <class F>
void handBack(const Arguments& arguments, FakeBase& fake) {
  for (const auto& operation : operationsOf<F>()) operation.make(arguments);
  arguments.handBack(fake);
}

// Family F's representative call: its first operation.
template <class F>
const OperationOf<F>& representative() {
  return operationsOf<F>().front();
}

// Checks that `fake` got `times` calls of `operation` and nothing else, each with the default
// arguments.
template <class I>
void expectOnly(const FakeBase& fake, const Operation<I>& operation, std::size_t times) {
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), times);
  for (const auto& call : calls) EXPECT_STREQ(call.operation, operation.name);
  const auto received = fake.received();
  std::vector<std::int64_t> integers;
  const auto once = operation.integers(defaultArguments());
  for (std::size_t i = 0; i < times; ++i) integers.insert(integers.end(), once.begin(), once.end());
  EXPECT_EQ(received.integers, integers);
  for (std::size_t i = 0; i < times; ++i) operation.check(received, defaultArguments(), i);
}

// What the traits of every family F have besides their own (F derives from FamilyBase<F>): the
// representative call made with the default arguments, the check of what it delivered, and
// whether it is a notification.
template <class F>
struct FamilyBase {
  static inline const bool kNotification = representative<F>().notification;

  template <class I>
  static void invoke(I& target) {
    representative<F>().call(target, defaultArguments());
  }
  static void expectInvoked(const FakeBase& fake, std::size_t times) { expectOnly(fake, representative<F>(), times); }
};

namespace detail {
template <class Member>
struct ClassOf;
template <class R, class C, class... A>
struct ClassOf<R (C::*)(A...)> {
  using type = C;
};
// True when ActiveObjectInterfaceBroker declares the operation `Member` names itself, false when
// it only inherits the base broker's.
template <class Member>
inline constexpr bool kOverridden = std::is_same_v<typename ClassOf<Member>::type, ActiveObjectInterfaceBroker>;

// The vtable slot of the virtual member function `member` points to, counted from the class's
// address point. In the Itanium C++ ABI (g++ and clang on this platform) a pointer to a virtual
// member function holds the byte offset of its slot in the vtable (plus one, or with the ARM
// variant's flag in the adjustment).
template <class Member>
std::size_t vtableSlot(Member member) {
  struct {
    std::ptrdiff_t pointer;
    std::ptrdiff_t adjustment;
  } raw{};
  static_assert(sizeof(member) == sizeof(raw), "a pointer to member function is not the Itanium pair");
  std::memcpy(&raw, &member, sizeof(raw));
#if defined(__arm__) || defined(__aarch64__)
  const auto offset = raw.pointer;
#else
  const auto offset = raw.pointer - 1;
#endif
  return static_cast<std::size_t>(offset) / sizeof(void*);
}
}  // namespace detail

// What a proxy-side test reports when the base make-proxy of family F never asked the tests' proxy
// factory: the test binary's hook does not define that operation, so the binding library made a
// loopback proxy in place of the test's fake.
template <class F>
std::string proxyHookMissing() {
  return std::string("the tests' proxy hook does not define InterfaceBroker::make") + F::kStem +
         "Proxy, so the binding library made the proxy instead of the test's fake: add QEL_TESTING_MAKE_PROXY(make" +
         F::kStem + "Proxy, \"" + F::kName + "\") to standins/filemanageri/Testing.cpp";
}

// The interface, fake, name and broker operations of the family whose interface is I<Stem>.
#define QEL_FAMILY_BROKER_OPERATIONS(Stem)                                                                     \
  using Interface = I##Stem;                                                                                   \
  using Fake = Fake##Stem;                                                                                     \
  static constexpr const char* kName = "I" #Stem;                                                              \
  static constexpr const char* kStem = #Stem;                                                                  \
  static_assert(detail::kOverridden<decltype(&ActiveObjectInterfaceBroker::make##Stem##Stub)>,                 \
                "ActiveObjectInterfaceBroker does not override make" #Stem "Stub");                            \
  static_assert(detail::kOverridden<decltype(&ActiveObjectInterfaceBroker::make##Stem##Proxy)>,                \
                "ActiveObjectInterfaceBroker does not override make" #Stem "Proxy");                           \
  static_assert(detail::kOverridden<decltype(&ActiveObjectInterfaceBroker::get##Stem##Instance)>,              \
                "ActiveObjectInterfaceBroker does not override get" #Stem "Instance");                         \
  static std::shared_ptr<IStub> makeStub(InterfaceBroker& broker, int id, ConnectionRef connection,            \
                                         BrokersRef brokers, std::shared_ptr<Interface> object) {              \
    return broker.make##Stem##Stub(nullptr, id, std::move(connection), std::move(brokers), std::move(object)); \
  }                                                                                                            \
  static std::shared_ptr<IProxy> makeProxy(InterfaceBroker& broker, int id, ConnectionRef connection,          \
                                           BrokersRef brokers) {                                               \
    return broker.make##Stem##Proxy(id, std::move(connection), std::move(brokers));                            \
  }                                                                                                            \
  static std::shared_ptr<Interface> getInstance(InterfaceBroker& broker, std::shared_ptr<IStub> stub) {        \
    return broker.get##Stem##Instance(std::move(stub));                                                        \
  }                                                                                                            \
  static std::shared_ptr<Interface> baseGetInstance(InterfaceBroker& broker, std::shared_ptr<IStub> stub) {    \
    return broker.InterfaceBroker::get##Stem##Instance(std::move(stub));                                       \
  }                                                                                                            \
  /* The base broker's vtable slots of the family's three operations. */                                       \
  static std::array<std::size_t, 3> baseSlots() {                                                              \
    return {detail::vtableSlot(&InterfaceBroker::make##Stem##Proxy),                                           \
            detail::vtableSlot(&InterfaceBroker::make##Stem##Stub),                                            \
            detail::vtableSlot(&InterfaceBroker::get##Stem##Instance)};                                        \
  }

struct FileFamily : FamilyBase<FileFamily> {
  QEL_FAMILY_BROKER_OPERATIONS(File)

  static std::vector<Operation<Interface>> operations() {
    return {
        operation<&Interface::checkNumberAndValue>("checkNumberAndValue"),
        operation<&Interface::applyNumberToFile>("applyNumberToFile"),
    };
  }
};

struct FilemanagerFamily : FamilyBase<FilemanagerFamily> {
  QEL_FAMILY_BROKER_OPERATIONS(Filemanager)

  static std::vector<Operation<Interface>> operations() {
    return {
        operation<&Interface::applyText>("applyText"),
        operation<&Interface::getFileByNumber>("getFileByNumber"),
        operation<&Interface::getFileByNumberAndValue>("getFileByNumberAndValue"),
        operation<&Interface::getFileByNumberTextAndValue>("getFileByNumberTextAndValue"),
        operation<&Interface::getTextByNumberTextAndNumber>("getTextByNumberTextAndNumber"),
        operation<&Interface::applyNumber>("applyNumber"),
        operation<&Interface::applyOtherNumber>("applyOtherNumber"),
        operation<&Interface::applyNumbers>("applyNumbers"),
        operation<&Interface::getText>("getText"),
        operation<&Interface::applyObject>("applyObject"),
    };
  }
};

struct FileRecoverySessionFamily : FamilyBase<FileRecoverySessionFamily> {
  QEL_FAMILY_BROKER_OPERATIONS(FileRecoverySession)

  static std::vector<Operation<Interface>> operations() {
    return {
        operation<&Interface::checkNumber>("checkNumber"),
        operation<&Interface::applyNumberAndObject>("applyNumberAndObject"),
    };
  }
};

struct FileRecoveryListenerFamily : FamilyBase<FileRecoveryListenerFamily> {
  QEL_FAMILY_BROKER_OPERATIONS(FileRecoveryListener)

  static std::vector<Operation<Interface>> operations() {
    return {notification<&Interface::notifyObject>("notifyObject")};
  }
};

struct FilesRecoveredListenerFamily : FamilyBase<FilesRecoveredListenerFamily> {
  QEL_FAMILY_BROKER_OPERATIONS(FilesRecoveredListener)

  static std::vector<Operation<Interface>> operations() {
    return {notification<&Interface::notifyRecoveredFiles>("notifyRecoveredFiles")};
  }
};

#undef QEL_FAMILY_BROKER_OPERATIONS

template <class... F>
struct List {};

// Every family of the interface package. Each family-wide test takes its families from here.
using FamilyList = List<FileFamily, FilemanagerFamily, FileRecoverySessionFamily, FileRecoveryListenerFamily,
                        FilesRecoveredListenerFamily>;

// ---------------------------------------------------------------------------------------------
// What the tests derive from the list.

// Another family whose stubs and proxies must never pass for this one's.
template <class F>
using OtherFamily = std::conditional_t<std::is_same_v<F, FileFamily>, FilemanagerFamily, FileFamily>;

// Hands `proxy` once to the next base make-proxy call of any broker; later calls get nothing from
// it. The binding library's factory is a process-wide test hook: reset it with
// `iface::filemanageri::testing::setProxyFactoryForTesting({})` when done.
inline void handOutProxyOnce(std::shared_ptr<IProxy> proxy, std::shared_ptr<std::string> askedName = nullptr) {
  auto slot = std::make_shared<std::shared_ptr<IProxy>>(std::move(proxy));
  iface::filemanageri::testing::setProxyFactoryForTesting(
      [slot, askedName](const std::string& interfaceName, int) -> std::shared_ptr<IProxy> {
        if (askedName) *askedName = interfaceName;
        return std::move(*slot);
      });
}

// The stub side: the broker's make-stub wraps the implementation; the wrapper is reached as the
// base broker's get-instance of the stub. The stub is made without a connection, so the returned
// pointer is the only owner of the wrapper.
struct StubSide {
  static constexpr bool kIsStub = true;
  static constexpr const char* kName = "StubSide";

  template <class F>
  static std::shared_ptr<typename F::Fake> makeFake() {
    return std::make_shared<typename F::Fake>();
  }
  template <class F>
  static std::shared_ptr<typename F::Interface> wrap(InterfaceBroker& broker, const BrokersRef& brokers,
                                                     std::shared_ptr<typename F::Fake> fake) {
    auto stub = F::makeStub(broker, 11, nullptr, brokers, std::move(fake));
    return F::baseGetInstance(broker, std::move(stub));
  }
};

// The proxy side: the broker's make-proxy wraps the IPC proxy the base makes, here a fake that is
// also an IPC proxy, handed out through the binding library's factory for tests.
struct ProxySide {
  static constexpr bool kIsStub = false;
  static constexpr const char* kName = "ProxySide";

  template <class F>
  static std::shared_ptr<typename F::Fake> makeFake() {
    return std::make_shared<FakeIpcProxy<typename F::Fake>>(11, nullptr);
  }
  template <class F>
  static std::shared_ptr<typename F::Interface> wrap(InterfaceBroker& broker, const BrokersRef& brokers,
                                                     std::shared_ptr<typename F::Fake> fake) {
    const auto asked = std::make_shared<std::string>();
    handOutProxyOnce(std::dynamic_pointer_cast<IProxy>(fake), asked);
    auto proxy = F::makeProxy(broker, 11, nullptr, brokers);
    iface::filemanageri::testing::setProxyFactoryForTesting({});
    if (asked->empty()) {
      ADD_FAILURE() << proxyHookMissing<F>();
      return nullptr;
    }
    return std::dynamic_pointer_cast<typename F::Interface>(proxy);
  }
};

template <class F, class S>
struct Case {
  using Family = F;
  using Side = S;
};

template <class L>
struct Derived;
template <class... F>
struct Derived<List<F...>> {
  using Families = ::testing::Types<F...>;
  using Cases = ::testing::Types<Case<F, StubSide>..., Case<F, ProxySide>...>;
  static constexpr std::size_t kCount = sizeof...(F);

  template <class Fn>
  static void forEach(Fn&& fn) {
    (fn(static_cast<F*>(nullptr)), ...);
  }
};

// For typed tests: every family, and every family on each side.
using AllFamilies = Derived<FamilyList>::Families;
using AllCases = Derived<FamilyList>::Cases;
inline constexpr std::size_t kFamilyCount = Derived<FamilyList>::kCount;

// Calls `fn(static_cast<F*>(nullptr))` for every family F of the list, in list order.
template <class Fn>
void forEachFamily(Fn&& fn) {
  Derived<FamilyList>::forEach(std::forward<Fn>(fn));
}

// Calls `fn(static_cast<F*>(nullptr))` for the family F at place `index` of the list.
template <class Fn>
void withFamily(std::size_t index, Fn&& fn) {
  std::size_t at = 0;
  forEachFamily([&](auto* family) {
    if (at++ == index) fn(family);
  });
}

inline const Arguments& defaultArguments() {
  static const Arguments arguments = [] {
    Arguments made;
    forEachFamily([&made](auto* family) {
      for (const auto& operation : operationsOf<std::remove_pointer_t<decltype(family)>>()) operation.make(made);
    });
    return made;
  }();
  return arguments;
}

// One operation of a family of the list, seen without its types, for value-parameterised tests.
struct OperationEntry {
  std::string name;       // "IFile_checkNumberAndValue"
  std::size_t family;     // its family's place in FamilyList
  std::size_t operation;  // its place in the family's operations()
};

inline void PrintTo(const OperationEntry& entry, std::ostream* out) { *out << entry.name; }

// Calls `fn(static_cast<F*>(nullptr), operation)` with the family F and the operation of `entry`.
template <class Fn>
void visit(const OperationEntry& entry, Fn&& fn) {
  withFamily(entry.family, [&](auto* family) {
    fn(family, operationsOf<std::remove_pointer_t<decltype(family)>>().at(entry.operation));
  });
}

// Every operation of every family of the list, in list order.
inline const std::vector<OperationEntry>& allOperations() {
  static const std::vector<OperationEntry> entries = [] {
    std::vector<OperationEntry> all;
    std::size_t family = 0;
    forEachFamily([&](auto* type) {
      using F = std::remove_pointer_t<decltype(type)>;
      const auto& operations = operationsOf<F>();
      for (std::size_t i = 0; i < operations.size(); ++i) {
        all.push_back({std::string(F::kName) + "_" + operations[i].name, family, i});
      }
      ++family;
    });
    return all;
  }();
  return entries;
}

// One operation of each shape the list has (its result and parameter types, and whether it is a
// notification): the first with that shape. A family whose operation has a new shape adds a case
// to every test that goes by shape.
inline const std::vector<OperationEntry>& operationShapes() {
  static const std::vector<OperationEntry> entries = [] {
    std::vector<OperationEntry> shapes;
    std::vector<std::pair<const std::type_info*, bool>> seen;
    for (const auto& entry : allOperations()) {
      visit(entry, [&](auto*, const auto& operation) {
        for (const auto& known : seen) {
          if (*known.first == *operation.shape && known.second == operation.notification) return;
        }
        seen.emplace_back(operation.shape, operation.notification);
        shapes.push_back(entry);
      });
    }
    return shapes;
  }();
  return entries;
}

// A family seen without its type, for value-parameterised tests: the broker's operations taking
// and giving the family's fake as a FakeBase.
struct FamilyEntry {
  std::string name;  // "IFile"
  std::string stem;  // "File"
  std::function<std::shared_ptr<FakeBase>()> makeFake;
  std::function<std::shared_ptr<IStub>(InterfaceBroker&, int, ConnectionRef, BrokersRef, std::shared_ptr<FakeBase>)>
      makeStub;
  std::function<std::shared_ptr<IProxy>(InterfaceBroker&, int, ConnectionRef, BrokersRef)> makeProxy;
  // The fake behind a stub, as get-instance returns it (nullptr for none).
  std::function<const FakeBase*(InterfaceBroker&, std::shared_ptr<IStub>)> getInstance;
};

inline void PrintTo(const FamilyEntry& entry, std::ostream* out) { *out << entry.name; }

template <class F>
FamilyEntry entryOf() {
  FamilyEntry entry;
  entry.name = F::kName;
  entry.stem = F::kStem;
  entry.makeFake = [] { return std::static_pointer_cast<FakeBase>(std::make_shared<typename F::Fake>()); };
  entry.makeStub = [](InterfaceBroker& broker, int id, ConnectionRef connection, BrokersRef brokers,
                      std::shared_ptr<FakeBase> fake) {
    return F::makeStub(broker, id, std::move(connection), std::move(brokers),
                       std::dynamic_pointer_cast<typename F::Fake>(std::move(fake)));
  };
  entry.makeProxy = [](InterfaceBroker& broker, int id, ConnectionRef connection, BrokersRef brokers) {
    return F::makeProxy(broker, id, std::move(connection), std::move(brokers));
  };
  entry.getInstance = [](InterfaceBroker& broker, std::shared_ptr<IStub> stub) -> const FakeBase* {
    return dynamic_cast<const FakeBase*>(F::getInstance(broker, std::move(stub)).get());
  };
  return entry;
}

// Every family of the list, in list order.
inline const std::vector<FamilyEntry>& allFamilyEntries() {
  static const std::vector<FamilyEntry> entries = [] {
    std::vector<FamilyEntry> all;
    forEachFamily([&all](auto* family) { all.push_back(entryOf<std::remove_pointer_t<decltype(family)>>()); });
    return all;
  }();
  return entries;
}

// The number of virtual functions class C declares or inherits, its destructor not counted: the
// slot a class derived from C gives its first virtual function of its own, less the two a virtual
// destructor takes.
template <class C>
std::size_t virtualFunctionCount() {
  struct Probe : C {
    virtual void probeSlot() {}
  };
  return detail::vtableSlot(&Probe::probeSlot) - 2;
}

// The name of the function in vtable slot `slot` of `object`'s class, demangled, as the dynamic
// linker knows it (empty when it does not export the function).
template <class C>
std::string functionInSlot(const C& object, std::size_t slot) {
  void* const* vtable = nullptr;
  std::memcpy(&vtable, static_cast<const void*>(&object), sizeof(vtable));
  Dl_info info{};
  if (dladdr(vtable[slot], &info) == 0 || info.dli_sname == nullptr || info.dli_saddr != vtable[slot]) return {};
  std::string name = info.dli_sname;
#if defined(__GLIBCXX__) || defined(_LIBCPP_VERSION)
  int status = 0;
  char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  if (status == 0 && demangled != nullptr) name = demangled;
  std::free(demangled);
#endif
  return name;
}

// Readable names for typed tests: "IFile", "IFile_ProxySide", ...
struct FamilyNames {
  template <class T>
  static std::string GetName(int) {
    return T::kName;
  }
};
struct CaseNames {
  template <class T>
  static std::string GetName(int) {
    return std::string(T::Family::kName) + "_" + T::Side::kName;
  }
};

}  // namespace families
}  // namespace qel::testing
