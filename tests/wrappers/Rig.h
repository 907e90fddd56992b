// One stub-side wrapper of each interface, each around its own fake, all made by one
// broker whose stub active object is a deterministic one of type AO (a ManualActiveObject); and
// the two ways of calling them: posted from a thread of its own while the test turns the crank,
// or directly on the active object's thread.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "broker/ActiveObjectInterfaceBroker.h"
#include "tests/support/Fakes.h"
#include "tests/wrappers/Families.h"

namespace qel::testing {

template <class AO>
class Rig {
 public:
  using IActiveObject = iface::ao::IActiveObject;

  Rig() {
    for (FakeBase* fake : fakes()) fake->watch(stubAo, proxyAo);
    auto& broker = *brokers->broker;
    file = families::StubSide::wrap<families::FileFamily>(broker, brokers, fileFake);
    manager = families::StubSide::wrap<families::FilemanagerFamily>(broker, brokers, managerFake);
    session = families::StubSide::wrap<families::FileRecoverySessionFamily>(broker, brokers, sessionFake);
    objectListener =
        families::StubSide::wrap<families::FileRecoveryListenerFamily>(broker, brokers, objectListenerFake);
    filesListener =
        families::StubSide::wrap<families::FilesRecoveredListenerFamily>(broker, brokers, filesListenerFake);
  }

  std::vector<FakeBase*> fakes() {
    return {fileFake.get(), managerFake.get(), sessionFake.get(), objectListenerFake.get(), filesListenerFake.get()};
  }

  // Runs `call` on a thread of its own, so it is posted, and runs the stub active object's queue
  // once the call has been posted; returns when the call has returned. Nothing runs before the
  // post: the crank is turned only once an item is queued.
  void callPosted(const std::function<void()>& call) {
    BoundedThread caller(call, "posted caller");
    ASSERT_TRUE(waitUntil([&] { return stubAo->queuedItems() > 0 || caller.finished(); }));
    stubAo->runAll();
    ASSERT_TRUE(caller.finishWithin());
  }

  // Runs `call` on the stub active object's own thread, where it goes straight through.
  void callDirect(const std::function<void()>& call) {
    ASSERT_TRUE(stubAo->postFunction(call));
    stubAo->runAll();
  }

  std::shared_ptr<AO> stubAo = std::make_shared<AO>();
  std::shared_ptr<AO> proxyAo = std::make_shared<AO>();
  std::shared_ptr<iface::filemanageri::InterfaceBrokers> brokers =
      iface::filemanageri::MakeActiveObjectInterfaceBrokers(stubAo, proxyAo);

  std::shared_ptr<FakeFile> fileFake = std::make_shared<FakeFile>();
  std::shared_ptr<FakeFilemanager> managerFake = std::make_shared<FakeFilemanager>();
  std::shared_ptr<FakeFileRecoverySession> sessionFake = std::make_shared<FakeFileRecoverySession>();
  std::shared_ptr<FakeFileRecoveryListener> objectListenerFake = std::make_shared<FakeFileRecoveryListener>();
  std::shared_ptr<FakeFilesRecoveredListener> filesListenerFake = std::make_shared<FakeFilesRecoveredListener>();

  std::shared_ptr<iface::filemanageri::IFile> file;
  std::shared_ptr<iface::filemanageri::IFilemanager> manager;
  std::shared_ptr<iface::filemanageri::IFileRecoverySession> session;
  std::shared_ptr<iface::filemanageri::IFileRecoveryListener> objectListener;
  std::shared_ptr<iface::filemanageri::IFilesRecoveredListener> filesListener;

  // The caller's arguments and what the fakes hand back, for the cases to use.
  std::string text;
  std::vector<std::uint32_t> numbers;
  std::vector<iface::filemanageri::RecoveredFile> files;
  std::shared_ptr<void> object = std::make_shared<int>(9);
  std::shared_ptr<iface::filemanageri::IFile> resultFile = std::make_shared<FakeFile>();
};

}  // namespace qel::testing
