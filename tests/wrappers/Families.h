// The five interface families as the wrapper tests see them, one traits struct per family, and
// the two sides (stub and proxy) a wrapper can be made for.
//
// A family gives: its interface and fake, the broker's three operations (and the base broker's
// get-instance, which for a stub of this broker returns the stub-side wrapper itself), one
// representative call with its check, and whether that call is a notification (returns once
// posted) or synchronous (returns the wrapped call's result).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "external/InterfaceBroker.h"
#include "standins/filemanageri/Testing.h"
#include "tests/support/Fakes.h"

namespace qel::testing::families {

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

// Checks that `fake` got the representative call `times` times and nothing else.
inline void expectOnly(const FakeBase& fake, const char* operation, std::size_t times) {
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), times);
  for (const auto& call : calls) {
    EXPECT_STREQ(call.operation, operation);
  }
}

struct FileFamily {
  using Interface = IFile;
  using Fake = FakeFile;
  static constexpr const char* kName = "IFile";
  static constexpr bool kNotification = false;

  static std::shared_ptr<IStub> makeStub(InterfaceBroker& broker, int id, ConnectionRef connection, BrokersRef brokers,
                                         std::shared_ptr<Interface> object) {
    return broker.makeFileStub(nullptr, id, std::move(connection), std::move(brokers), std::move(object));
  }
  static std::shared_ptr<IProxy> makeProxy(InterfaceBroker& broker, int id, ConnectionRef connection,
                                           BrokersRef brokers) {
    return broker.makeFileProxy(id, std::move(connection), std::move(brokers));
  }
  static std::shared_ptr<Interface> getInstance(InterfaceBroker& broker, std::shared_ptr<IStub> stub) {
    return broker.getFileInstance(std::move(stub));
  }
  static std::shared_ptr<Interface> baseGetInstance(InterfaceBroker& broker, std::shared_ptr<IStub> stub) {
    return broker.InterfaceBroker::getFileInstance(std::move(stub));
  }

  static void invoke(Interface& file) { EXPECT_TRUE(file.checkNumberAndValue(-7, std::int64_t{1} << 40)); }
  static void expectInvoked(const Fake& fake, std::size_t times) {
    expectOnly(fake, "checkNumberAndValue", times);
    EXPECT_EQ(fake.received().integers.size(), 2 * times);
  }
};

struct FilemanagerFamily {
  using Interface = IFilemanager;
  using Fake = FakeFilemanager;
  static constexpr const char* kName = "IFilemanager";
  static constexpr bool kNotification = false;

  static std::shared_ptr<IStub> makeStub(InterfaceBroker& broker, int id, ConnectionRef connection, BrokersRef brokers,
                                         std::shared_ptr<Interface> object) {
    return broker.makeFilemanagerStub(nullptr, id, std::move(connection), std::move(brokers), std::move(object));
  }
  static std::shared_ptr<IProxy> makeProxy(InterfaceBroker& broker, int id, ConnectionRef connection,
                                           BrokersRef brokers) {
    return broker.makeFilemanagerProxy(id, std::move(connection), std::move(brokers));
  }
  static std::shared_ptr<Interface> getInstance(InterfaceBroker& broker, std::shared_ptr<IStub> stub) {
    return broker.getFilemanagerInstance(std::move(stub));
  }
  static std::shared_ptr<Interface> baseGetInstance(InterfaceBroker& broker, std::shared_ptr<IStub> stub) {
    return broker.InterfaceBroker::getFilemanagerInstance(std::move(stub));
  }

  static void invoke(Interface& manager) {
    EXPECT_EQ(manager.getTextByNumberTextAndNumber(3, "a text too long for the small-string buffer", 4),
              "the text a fake hands back");
  }
  static void expectInvoked(const Fake& fake, std::size_t times) {
    expectOnly(fake, "getTextByNumberTextAndNumber", times);
    if (times > 0) {
      EXPECT_EQ(fake.received().text, "a text too long for the small-string buffer");
    }
  }
};

struct FileRecoverySessionFamily {
  using Interface = IFileRecoverySession;
  using Fake = FakeFileRecoverySession;
  static constexpr const char* kName = "IFileRecoverySession";
  static constexpr bool kNotification = false;

  static std::shared_ptr<IStub> makeStub(InterfaceBroker& broker, int id, ConnectionRef connection, BrokersRef brokers,
                                         std::shared_ptr<Interface> object) {
    return broker.makeFileRecoverySessionStub(nullptr, id, std::move(connection), std::move(brokers),
                                              std::move(object));
  }
  static std::shared_ptr<IProxy> makeProxy(InterfaceBroker& broker, int id, ConnectionRef connection,
                                           BrokersRef brokers) {
    return broker.makeFileRecoverySessionProxy(id, std::move(connection), std::move(brokers));
  }
  static std::shared_ptr<Interface> getInstance(InterfaceBroker& broker, std::shared_ptr<IStub> stub) {
    return broker.getFileRecoverySessionInstance(std::move(stub));
  }
  static std::shared_ptr<Interface> baseGetInstance(InterfaceBroker& broker, std::shared_ptr<IStub> stub) {
    return broker.InterfaceBroker::getFileRecoverySessionInstance(std::move(stub));
  }

  static void invoke(Interface& session) { EXPECT_TRUE(session.checkNumber(42)); }
  static void expectInvoked(const Fake& fake, std::size_t times) { expectOnly(fake, "checkNumber", times); }
};

struct FileRecoveryListenerFamily {
  using Interface = IFileRecoveryListener;
  using Fake = FakeFileRecoveryListener;
  static constexpr const char* kName = "IFileRecoveryListener";
  static constexpr bool kNotification = true;

  static std::shared_ptr<IStub> makeStub(InterfaceBroker& broker, int id, ConnectionRef connection, BrokersRef brokers,
                                         std::shared_ptr<Interface> object) {
    return broker.makeFileRecoveryListenerStub(nullptr, id, std::move(connection), std::move(brokers),
                                               std::move(object));
  }
  static std::shared_ptr<IProxy> makeProxy(InterfaceBroker& broker, int id, ConnectionRef connection,
                                           BrokersRef brokers) {
    return broker.makeFileRecoveryListenerProxy(id, std::move(connection), std::move(brokers));
  }
  static std::shared_ptr<Interface> getInstance(InterfaceBroker& broker, std::shared_ptr<IStub> stub) {
    return broker.getFileRecoveryListenerInstance(std::move(stub));
  }
  static std::shared_ptr<Interface> baseGetInstance(InterfaceBroker& broker, std::shared_ptr<IStub> stub) {
    return broker.InterfaceBroker::getFileRecoveryListenerInstance(std::move(stub));
  }

  static void invoke(Interface& listener) { listener.notifyObject(std::make_shared<int>(5)); }
  static void expectInvoked(const Fake& fake, std::size_t times) {
    expectOnly(fake, "notifyObject", times);
    for (const void* object : fake.received().objects) {
      EXPECT_NE(object, nullptr);
    }
  }
};

struct FilesRecoveredListenerFamily {
  using Interface = IFilesRecoveredListener;
  using Fake = FakeFilesRecoveredListener;
  static constexpr const char* kName = "IFilesRecoveredListener";
  static constexpr bool kNotification = true;

  static std::shared_ptr<IStub> makeStub(InterfaceBroker& broker, int id, ConnectionRef connection, BrokersRef brokers,
                                         std::shared_ptr<Interface> object) {
    return broker.makeFilesRecoveredListenerStub(nullptr, id, std::move(connection), std::move(brokers),
                                                 std::move(object));
  }
  static std::shared_ptr<IProxy> makeProxy(InterfaceBroker& broker, int id, ConnectionRef connection,
                                           BrokersRef brokers) {
    return broker.makeFilesRecoveredListenerProxy(id, std::move(connection), std::move(brokers));
  }
  static std::shared_ptr<Interface> getInstance(InterfaceBroker& broker, std::shared_ptr<IStub> stub) {
    return broker.getFilesRecoveredListenerInstance(std::move(stub));
  }
  static std::shared_ptr<Interface> baseGetInstance(InterfaceBroker& broker, std::shared_ptr<IStub> stub) {
    return broker.InterfaceBroker::getFilesRecoveredListenerInstance(std::move(stub));
  }

  static void invoke(Interface& listener) {
    listener.notifyRecoveredFiles({RecoveredFile("/recovered/first", 10, true)}, true, false);
  }
  static void expectInvoked(const Fake& fake, std::size_t times) {
    expectOnly(fake, "notifyRecoveredFiles", times);
    if (times > 0) {
      EXPECT_EQ(fake.received().files, std::vector<RecoveredFile>{RecoveredFile("/recovered/first", 10, true)});
    }
  }
};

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

using AllFamilies = ::testing::Types<FileFamily, FilemanagerFamily, FileRecoverySessionFamily,
                                     FileRecoveryListenerFamily, FilesRecoveredListenerFamily>;

using AllCases =
    ::testing::Types<Case<FileFamily, StubSide>, Case<FileFamily, ProxySide>, Case<FilemanagerFamily, StubSide>,
                     Case<FilemanagerFamily, ProxySide>, Case<FileRecoverySessionFamily, StubSide>,
                     Case<FileRecoverySessionFamily, ProxySide>, Case<FileRecoveryListenerFamily, StubSide>,
                     Case<FileRecoveryListenerFamily, ProxySide>, Case<FilesRecoveredListenerFamily, StubSide>,
                     Case<FilesRecoveredListenerFamily, ProxySide>>;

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

}  // namespace qel::testing::families
