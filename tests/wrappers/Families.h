// The interface families as every family-wide test sees them: one traits struct per family, naming
// every operation of its interface, and the one list of families (FamilyList) that the
// wrapper-behaviour, allocation, fault-injection, misuse and stress tests all draw from. A family
// added to FamilyList is covered by all of them, on both sides (stub and proxy) and both paths
// (posted and direct).
//
// A family derives from FamilyBase<itself> and gives (QEL_FAMILY_BROKER_OPERATIONS writes the
// first two from the interface's stem):
// - its interface, its recording fake (tests/support/Fakes.h) and its name;
// - the broker's three operations, checked at compile time to be overridden by
//   ActiveObjectInterfaceBroker, and the base broker's get-instance (which, for a stub of this
//   broker, returns the stub-side wrapper itself);
// - operations(): every operation of the interface in declaration order, each called with
//   distinctive arguments, with what the wrapped object must receive and whether it is a
//   notification (returns once posted) or synchronous (returns the wrapped call's result).
//   The first one is the family's representative call, used where one call per family suffices.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "broker/ActiveObjectInterfaceBroker.h"
#include "external/InterfaceBroker.h"
#include "standins/filemanageri/Testing.h"
#include "tests/support/Fakes.h"

namespace qel::testing {

// A string of `length` bytes, every byte value included (so also '\0'), far beyond any
// small-string buffer when long.
inline std::string patternText(std::size_t length) {
  std::string text(length, '\0');
  for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>((i * 7 + 3) % 256);
  return text;
}

// A list of `count` recovered files, each with a path too long for a small-string buffer.
inline std::vector<iface::filemanageri::RecoveredFile> recoveredFiles(std::size_t count) {
  std::vector<iface::filemanageri::RecoveredFile> files;
  for (std::size_t i = 0; i < count; ++i) {
    files.emplace_back("/var/recovered/files/of/the/test/number-" + std::to_string(i), 1000 + i, i % 2 == 0);
  }
  return files;
}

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

inline constexpr std::int32_t kMin32 = std::numeric_limits<std::int32_t>::min();
inline constexpr std::int32_t kMax32 = std::numeric_limits<std::int32_t>::max();
inline constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
inline constexpr std::int64_t kBig64 = (std::int64_t{1} << 40) + 3;

// What a caller hands to an operation, and what the wrapped object hands back (handBack copies
// the results into a fake). The strings, vectors and lists are long enough that copying them
// allocates.
struct Arguments {
  std::string text = patternText(1000);
  std::vector<std::uint32_t> numbers{0, 1, 0xFFFFFFFFu, 0x80000000u, 42};
  std::vector<RecoveredFile> files = recoveredFiles(3);
  std::shared_ptr<void> object = std::make_shared<int>(9);

  // The results; the defaults are a fake's own.
  bool boolResult = true;
  std::string textResult = "the text a fake hands back";
  std::shared_ptr<IFile> fileResult;

  // Makes `fake` hand back this record's results.
  void handBack(FakeBase& fake) const {
    fake.boolResult = boolResult;
    fake.textResult = textResult;
    fake.fileResult = fileResult;
  }
};

// Whether an operation is a notification (its caller returns once it is posted) or synchronous.
inline constexpr bool kNotifying = true;
inline constexpr bool kSynchronous = false;

// Which arguments of an operation a posted call copies (strings, vectors and lists).
enum Copies : unsigned { kCopiesNothing = 0, kCopiesText = 1, kCopiesNumbers = 2, kCopiesFiles = 4 };

// One operation of interface I.
template <class I>
struct Operation {
  const char* name;   // as the fake logs it
  bool notification;  // kNotifying or kSynchronous
  unsigned copies;    // a set of Copies
  // Makes the call with the caller's `arguments` and checks its result against theirs.
  void (*call)(I& target, Arguments& arguments);
  // The integers and flags the wrapped object must receive, in parameter order.
  std::vector<std::int64_t> integers;
  // Checks the rest of what the wrapped object received in its last call; may be empty.
  void (*check)(const FakeBase::Received& received, const Arguments& arguments);
};

// Checks of what arrived, shared by operations of the same shape.
inline void receivedText(const FakeBase::Received& received, const Arguments& arguments) {
  EXPECT_EQ(received.text, arguments.text);
}
inline void receivedNumbers(const FakeBase::Received& received, const Arguments& arguments) {
  EXPECT_EQ(received.numbers, arguments.numbers);
}
inline void receivedFiles(const FakeBase::Received& received, const Arguments& arguments) {
  EXPECT_EQ(received.files, arguments.files);
}
inline void receivedObject(const FakeBase::Received& received, const Arguments& arguments) {
  ASSERT_FALSE(received.objects.empty());
  EXPECT_EQ(received.objects.back(), arguments.object.get());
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
// so that a check sees the very object the call was given.
inline const Arguments& defaultArguments() {
  static const Arguments arguments;
  return arguments;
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
  for (std::size_t i = 0; i < times; ++i)
    integers.insert(integers.end(), operation.integers.begin(), operation.integers.end());
  EXPECT_EQ(received.integers, integers);
  if (times > 0 && operation.check != nullptr) operation.check(received, defaultArguments());
}

// What the traits of every family F have besides their own (F derives from FamilyBase<F>): the
// representative call made with the default arguments, the check of what it delivered, and
// whether it is a notification.
template <class F>
struct FamilyBase {
  static inline const bool kNotification = representative<F>().notification;

  template <class I>
  static void invoke(I& target) {
    Arguments arguments = defaultArguments();
    representative<F>().call(target, arguments);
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
}  // namespace detail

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
  }

struct FileFamily : FamilyBase<FileFamily> {
  QEL_FAMILY_BROKER_OPERATIONS(File)

  static std::vector<Operation<Interface>> operations() {
    return {
        {"checkNumberAndValue",
         kSynchronous,
         kCopiesNothing,
         [](Interface& file, Arguments& a) { EXPECT_EQ(file.checkNumberAndValue(-7, kBig64), a.boolResult); },
         {-7, kBig64},
         nullptr},
        {"applyNumberToFile",
         kSynchronous,
         kCopiesNothing,
         [](Interface& file, Arguments&) { file.applyNumberToFile(-1); },
         {-1},
         nullptr},
    };
  }
};

struct FilemanagerFamily : FamilyBase<FilemanagerFamily> {
  QEL_FAMILY_BROKER_OPERATIONS(Filemanager)

  static std::vector<Operation<Interface>> operations() {
    return {
        {"applyText",
         kSynchronous,
         kCopiesText,
         [](Interface& manager, Arguments& a) { manager.applyText(a.text); },
         {},
         receivedText},
        {"getFileByNumber",
         kSynchronous,
         kCopiesNothing,
         [](Interface& manager, Arguments& a) { EXPECT_EQ(manager.getFileByNumber(7), a.fileResult); },
         {7},
         nullptr},
        {"getFileByNumberAndValue",
         kSynchronous,
         kCopiesNothing,
         [](Interface& manager, Arguments& a) {
           EXPECT_EQ(manager.getFileByNumberAndValue(kMax32, kMin64), a.fileResult);
         },
         {kMax32, kMin64},
         nullptr},
        {"getFileByNumberTextAndValue",
         kSynchronous,
         kCopiesText,
         [](Interface& manager, Arguments& a) {
           EXPECT_EQ(manager.getFileByNumberTextAndValue(-5, a.text, kBig64), a.fileResult);
         },
         {-5, kBig64},
         receivedText},
        {"getTextByNumberTextAndNumber",
         kSynchronous,
         kCopiesText,
         [](Interface& manager, Arguments& a) {
           EXPECT_EQ(manager.getTextByNumberTextAndNumber(3, a.text, 4), a.textResult);
         },
         {3, 4},
         receivedText},
        {"applyNumber",
         kSynchronous,
         kCopiesNothing,
         [](Interface& manager, Arguments&) { manager.applyNumber(kMin32); },
         {kMin32},
         nullptr},
        {"applyOtherNumber",
         kSynchronous,
         kCopiesNothing,
         [](Interface& manager, Arguments&) { manager.applyOtherNumber(kMax32); },
         {kMax32},
         nullptr},
        {"applyNumbers",
         kSynchronous,
         kCopiesNumbers,
         [](Interface& manager, Arguments& a) { manager.applyNumbers(a.numbers); },
         {},
         receivedNumbers},
        {"getText",
         kSynchronous,
         kCopiesNothing,
         [](Interface& manager, Arguments& a) { EXPECT_EQ(manager.getText(), a.textResult); },
         {},
         nullptr},
        {"applyObject",
         kSynchronous,
         kCopiesNothing,
         [](Interface& manager, Arguments& a) { manager.applyObject(a.object); },
         {},
         receivedObject},
    };
  }
};

struct FileRecoverySessionFamily : FamilyBase<FileRecoverySessionFamily> {
  QEL_FAMILY_BROKER_OPERATIONS(FileRecoverySession)

  static std::vector<Operation<Interface>> operations() {
    return {
        {"checkNumber",
         kSynchronous,
         kCopiesNothing,
         [](Interface& session, Arguments& a) { EXPECT_EQ(session.checkNumber(42), a.boolResult); },
         {42},
         nullptr},
        {"applyNumberAndObject",
         kSynchronous,
         kCopiesNothing,
         [](Interface& session, Arguments& a) { session.applyNumberAndObject(77, a.object); },
         {77},
         receivedObject},
    };
  }
};

struct FileRecoveryListenerFamily : FamilyBase<FileRecoveryListenerFamily> {
  QEL_FAMILY_BROKER_OPERATIONS(FileRecoveryListener)

  static std::vector<Operation<Interface>> operations() {
    return {
        {"notifyObject",
         kNotifying,
         kCopiesNothing,
         [](Interface& listener, Arguments& a) { listener.notifyObject(a.object); },
         {},
         receivedObject},
    };
  }
};

struct FilesRecoveredListenerFamily : FamilyBase<FilesRecoveredListenerFamily> {
  QEL_FAMILY_BROKER_OPERATIONS(FilesRecoveredListener)

  static std::vector<Operation<Interface>> operations() {
    return {
        {"notifyRecoveredFiles",
         kNotifying,
         kCopiesFiles,
         [](Interface& listener, Arguments& a) { listener.notifyRecoveredFiles(a.files, true, false); },
         {1, 0},
         receivedFiles},
    };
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
    handOutProxyOnce(std::dynamic_pointer_cast<IProxy>(fake));
    auto proxy = F::makeProxy(broker, 11, nullptr, brokers);
    iface::filemanageri::testing::setProxyFactoryForTesting({});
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

// The number of virtual functions class C declares or inherits, its destructor not counted. Read
// from the slot a class derived from C gives its first virtual function of its own: in the
// Itanium C++ ABI (g++ and clang on this platform) a pointer to a virtual member function holds
// the byte offset of its slot in the vtable (plus one, or with the ARM variant's flag in the
// adjustment), and a virtual destructor takes two slots.
template <class C>
std::size_t virtualFunctionCount() {
  struct Probe : C {
    virtual void probeSlot() {}
  };
  const auto member = &Probe::probeSlot;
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
  return static_cast<std::size_t>(offset) / sizeof(void*) - 2;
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
