// A cycle of synchronous calls between active objects is refused at once instead of hanging;
// acyclic traffic, direct calls and notifications are never refused.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "activeobjects/ReferenceActiveObject.h"
#include "broker/ActiveObjectInterfaceBroker.h"
#include "external/ConnectionHandler.h"
#include "tests/cycles/Mesh.h"
#include "tests/support/Bounded.h"
#include "tests/support/Fakes.h"
#include "tests/support/Refusal.h"

namespace qel::testing::cycles {
namespace {

struct Topology {
  const char* name;
  const char* route;
  const char* refusedHop;  // "" when nothing may be refused
  const char* path;        // what the client gets back when not refused
  const char* continued;   // the path a notified node took afterwards, "" when none
};

void PrintTo(const Topology& row, std::ostream* out) { *out << row.route; }

class TopologyTest : public ::testing::TestWithParam<Topology> {};

// Every route runs on three fresh reference active objects; afterwards all of them still serve.
TEST_P(TopologyTest, RefusedExactlyWhenTheWaitsWouldCloseACycle) {
  const Topology& row = GetParam();
  Mesh mesh("ABC");
  const Outcome outcome = mesh.run(row.route);
  EXPECT_EQ(outcome.error, "");
  const bool cyclic = std::string(row.refusedHop) != "";
  EXPECT_EQ(outcome.refused, cyclic);
  if (!cyclic) {
    EXPECT_EQ(outcome.path, row.path);
  }
  EXPECT_EQ(mesh.refusals(), cyclic ? std::vector<std::string>{row.refusedHop} : std::vector<std::string>{});
  if (std::string(row.continued) != "") {
    const auto continued = mesh.waitForContinued(1);
    ASSERT_EQ(continued.size(), 1u);
    EXPECT_FALSE(continued[0].refused);
    EXPECT_EQ(continued[0].path, row.continued);
  }
  // Both directions through all three still go through: nothing was left registered or stuck.
  EXPECT_EQ(mesh.run("A>B>C").path, "A>B>C");
  EXPECT_EQ(mesh.run("C>B>A").path, "C>B>A");
  EXPECT_EQ(mesh.faults(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Routes, TopologyTest,
                         ::testing::Values(Topology{"OwnActiveObjectGoesStraightThrough", "A>A", "", "A>A", ""},
                                           Topology{"TwoActiveObjects", "A>B", "", "A>B", ""},
                                           Topology{"ChainOfThree", "A>B>C", "", "A>B>C", ""},
                                           Topology{"BackToTheCaller", "A>B>A", "B>A", "", ""},
                                           Topology{"BackThroughAThird", "A>B>C>A", "C>A", "", ""},
                                           Topology{"CycleBehindTheCaller", "A>B>C>B", "C>B", "", ""},
                                           // A notifies B and returns; when C then calls A, A waits for nobody.
                                           Topology{"ChainAfterANotificationBackToItsStart", "A~B>C>A", "", "A~B",
                                                    "B>C>A"},
                                           // B notifies A while A waits for B: a notification waits for nobody.
                                           Topology{"NotificationToAWaitingCaller", "A>B~A", "", "A>B~A", "A"}),
                         [](const ::testing::TestParamInfo<Topology>& info) { return std::string(info.param.name); });

// A thread is known as an active object's also while it runs the host's own item there (not a
// call the library posted), as long as the wrapper it calls has that active object as its other.
TEST(CycleTest, HostItemIsKnownThroughTheWrappersOtherActiveObject) {
  Mesh mesh("AB", {{'B', 'A'}});
  const Outcome cyclic = mesh.runFromHostItem("A>B>A");
  EXPECT_TRUE(cyclic.refused) << cyclic.path << cyclic.error;
  EXPECT_EQ(mesh.refusals(), std::vector<std::string>{"B>A"});
  EXPECT_EQ(mesh.runFromHostItem("A>B").path, "A>B");
  EXPECT_EQ(mesh.run("B>A").path, "B>A");
}

// A host's own job on a reference active object (posted with postFunction, not a call of the
// library's) that waits for a future of that same active object, or for another active object
// whose item waits for such a future: a reference active object's thread is known as its own from
// the start, so both are refused instead of waiting for ever.
TEST(CycleTest, FutureOfAReferenceActiveObjectWaitedForInAHostJobOnItsThreadIsRefused) {
  auto r = ReferenceActiveObject::create("r");
  auto b = ReferenceActiveObject::create("b");
  std::promise<std::string> direct, through;
  ASSERT_TRUE(r->postFunction([&] {
    direct.set_value(outcomeOf([&] { r->callOnActiveObject([] { return 1; }).get(); }));
    through.set_value(
        outcomeOf([&] { b->callOnActiveObject([&] { return r->callOnActiveObject([] { return 2; }).get(); }).get(); }));
  }));
  auto directDone = direct.get_future();
  auto throughDone = through.get_future();
  if (directDone.wait_for(kWaitBound) != std::future_status::ready ||
      throughDone.wait_for(kWaitBound) != std::future_status::ready) {
    std::fprintf(stderr, "a host's job waiting for its own reference active object hung: aborting\n");
    std::abort();  // the threads are stuck for good
  }
  EXPECT_EQ(directDone.get(), "refused");
  EXPECT_EQ(throughDone.get(), "refused");
  // Both go on serving.
  EXPECT_EQ(b->callOnActiveObject([&] { return r->callOnActiveObject([] { return 3; }).get(); }).get(), 3);
  b->shutdown();
  r->shutdown();
}

// An active object in front of a reference one that can drop the next action unrun (its waiter
// gets a broken promise) or refuse the next post.
class FlakyActiveObject final : public iface::ao::IActiveObject {
 public:
  enum class Next { Run, Drop, Refuse };

  explicit FlakyActiveObject(std::shared_ptr<ReferenceActiveObject> inner) : inner_(std::move(inner)) {}
  void setNext(Next next) { next_ = next; }

  void start() override { inner_->start(); }
  void shutdown() override { inner_->shutdown(); }
  void postAction(std::shared_ptr<iface::ao::IAction> action) override {
    switch (next_.exchange(Next::Run)) {
      case Next::Drop:
        return;  // the action goes here, unrun
      case Next::Refuse:
        throw std::runtime_error("the flaky active object refused the post");
      case Next::Run:
        break;
    }
    inner_->postAction(std::move(action));
  }
  std::size_t queuedItems() const override { return inner_->queuedItems(); }
  bool postFunction(const std::function<void()>& function) noexcept override { return inner_->postFunction(function); }
  bool isCurrentThread() const override { return inner_->isCurrentThread(); }

 private:
  std::shared_ptr<ReferenceActiveObject> inner_;
  std::atomic<Next> next_{Next::Run};
};

struct WayOut {
  const char* name;
  FlakyActiveObject::Next next;
  const char* route;
  const char* error;  // what the client gets, "" for the path
};

void PrintTo(const WayOut& row, std::ostream* out) { *out << row.name; }

// The standard library's own words for a broken promise (libstdc++ and libc++ differ).
const char* brokenPromiseMessage() {
  static const std::string message = std::make_error_code(std::future_errc::broken_promise).message();
  return message.c_str();
}

class WayOutTest : public ::testing::TestWithParam<WayOut> {};

// A's wait for B ends by value, by the implementation's exception, by a broken promise or by a
// refused post; each time its registration goes, so B calling A afterwards is not refused.
TEST_P(WayOutTest, RegistrationIsReleasedOnEveryWayOutOfTheWait) {
  const WayOut& row = GetParam();
  std::shared_ptr<FlakyActiveObject> flaky;
  Mesh mesh("AB", {}, [&](char name, std::shared_ptr<ReferenceActiveObject> activeObject) {
    if (name != 'B') return std::shared_ptr<iface::ao::IActiveObject>(activeObject);
    flaky = std::make_shared<FlakyActiveObject>(std::move(activeObject));
    return std::shared_ptr<iface::ao::IActiveObject>(flaky);
  });
  flaky->setNext(row.next);
  const Outcome first = mesh.run(row.route);
  EXPECT_FALSE(first.refused);
  if (std::string(row.error).empty()) {
    EXPECT_EQ(first.path, "A>B");
  } else {
    EXPECT_NE(first.error.find(row.error), std::string::npos) << first.error;
  }
  const Outcome back = mesh.run("B>A");
  EXPECT_FALSE(back.refused) << "a stale registration of A's wait for B refused B's call into A";
  EXPECT_EQ(back.path, "B>A");
}

INSTANTIATE_TEST_SUITE_P(
    Waits, WayOutTest,
    ::testing::Values(WayOut{"Value", FlakyActiveObject::Next::Run, "A>B", ""},
                      WayOut{"ImplementationThrows", FlakyActiveObject::Next::Run, "A>B!", "asked to fail"},
                      WayOut{"BrokenPromise", FlakyActiveObject::Next::Drop, "A>B", brokenPromiseMessage()},
                      WayOut{"PostRefused", FlakyActiveObject::Next::Refuse, "A>B", "refused the post"}),
    [](const ::testing::TestParamInfo<WayOut>& info) { return std::string(info.param.name); });

using iface::filemanageri::InterfaceBroker;
using proglibs::ipc2::ConnectionHandler;

// A file manager whose getText() asks a file through a proxy first, as an implementation on the
// stub active object might.
class AskingFilemanager final : public FakeFilemanager {
 public:
  std::string getText() override {
    const bool answer = file->checkNumberAndValue(1, 1);
    return answer ? "asked" : "no answer";
  }
  std::shared_ptr<IFile> file;  // set before use
};

// Over the loopback connection: a call through a proxy (the proxy active object waits for the
// stub active object) reaches an implementation that calls through another proxy (posted to the
// proxy active object, which waits). The second call is refused, the client gets the error
// through both wrappers, and both active objects go on serving. Once from a client thread, once
// from the host's own item on the proxy active object.
TEST(CycleTest, LoopbackCycleThroughTheBrokerIsRefusedAndBothActiveObjectsGoOn) {
  for (const bool fromHostItem : {false, true}) {
    SCOPED_TRACE(fromHostItem ? "from a host item on the proxy active object" : "from a client thread");
    auto stubActiveObject = ReferenceActiveObject::create("stub");
    auto proxyActiveObject = ReferenceActiveObject::create("proxy");
    for (auto* activeObject : {stubActiveObject.get(), proxyActiveObject.get()}) activeObject->setErrorHandler({});
    auto brokers = iface::filemanageri::MakeActiveObjectInterfaceBrokers(stubActiveObject, proxyActiveObject);
    InterfaceBroker& broker = *brokers->broker;
    auto connection = std::make_shared<ConnectionHandler>();
    auto fileFake = std::make_shared<FakeFile>();
    auto managerImplementation = std::make_shared<AskingFilemanager>();
    auto fileStub = broker.makeFileStub(nullptr, 1, connection, brokers, fileFake);
    auto managerStub = broker.makeFilemanagerStub(nullptr, 2, connection, brokers, managerImplementation);
    auto file = std::dynamic_pointer_cast<IFile>(broker.makeFileProxy(1, connection, brokers));
    auto manager = std::dynamic_pointer_cast<IFilemanager>(broker.makeFilemanagerProxy(2, connection, brokers));
    managerImplementation->file = file;

    std::exception_ptr error;
    auto getText = [&] {
      try {
        manager->getText();
      } catch (...) {
        error = std::current_exception();
      }
    };
    if (fromHostItem) {
      Gate done;
      ASSERT_TRUE(proxyActiveObject->postFunction([&] {
        getText();
        done.open();
      }));
      ASSERT_TRUE(done.wait()) << "the cycle was not refused";
    } else {
      BoundedThread client(getText, "the loopback client");
      ASSERT_TRUE(client.finishWithin()) << "the cycle was not refused";
    }
    try {
      ASSERT_TRUE(error);
      std::rethrow_exception(error);
    } catch (const std::system_error& e) {
      EXPECT_TRUE(isRefusedCycle(e)) << e.what();
      EXPECT_NE(std::string(e.what()).find("cycle of synchronous calls between active objects was refused"),
                std::string::npos)
          << e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "expected std::system_error, got " << e.what();
    }
    EXPECT_EQ(fileFake->callCount(), 0u) << "the refused call ran";

    BoundedThread client(
        [&] {
          EXPECT_TRUE(file->checkNumberAndValue(1, 1));
          manager->applyText("still serving");
        },
        "a client after the refusal");
    ASSERT_TRUE(client.finishWithin());
    EXPECT_EQ(fileFake->callCount(), 1u);
    EXPECT_EQ(managerImplementation->received().text, "still serving");

    managerImplementation->file.reset();
    file.reset();
    manager.reset();
    connection.reset();
    fileStub.reset();
    managerStub.reset();
    proxyActiveObject->shutdown();
    stubActiveObject->shutdown();
  }
}

}  // namespace
}  // namespace qel::testing::cycles
