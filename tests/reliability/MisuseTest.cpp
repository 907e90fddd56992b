// Misuse that the library can see is answered by a clear error, never by a crash or a hang: a
// proxy that does not implement its interface (for every family of the list in
// tests/wrappers/Families.h), a stub it did not make given to get-instance, a
// call that throws, an action destroyed unrun, an active object shut down while callers wait.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "activeobjects/ReferenceActiveObject.h"
#include "broker/ActiveObjectInterfaceBroker.h"
#include "dispatch/CallOnActiveObject.h"
#include "standins/filemanageri/Testing.h"
#include "tests/support/Bounded.h"
#include "tests/support/Fakes.h"
#include "tests/support/ManualActiveObject.h"
#include "tests/wrappers/Families.h"

namespace {

using namespace qel::iface::filemanageri;
using qel::iface::ao::ReferenceActiveObject;
using qel::proglibs::ipc2::ConnectionHandler;
using qel::proglibs::ipc2::IStub;
using qel::testing::FakeFile;
using qel::testing::FakeFileRecoverySession;
using qel::testing::ForeignIpcProxy;
using qel::testing::Gate;
using qel::testing::ManualActiveObject;
using qel::testing::waitUntil;

// What a caller saw: "returned", "empty pointer", "broken_promise", or the kind and text of the
// exception it got.
template <class F>
std::string outcome(F&& misuse) {
  try {
    return misuse();
  } catch (const std::future_error& e) {
    return e.code() == std::future_errc::broken_promise ? "broken_promise" : std::string("future_error: ") + e.what();
  } catch (const std::invalid_argument& e) {
    return std::string("invalid_argument: ") + e.what();
  } catch (const std::runtime_error& e) {
    return std::string("runtime_error: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("exception: ") + e.what();
  }
}

// Makes the binding library hand out foreign proxies while alive.
class ForeignProxies {
 public:
  ForeignProxies() {
    qel::iface::filemanageri::testing::setProxyFactoryForTesting(
        [](const std::string&, int) { return std::make_shared<ForeignIpcProxy>(); });
  }
  ~ForeignProxies() { qel::iface::filemanageri::testing::setProxyFactoryForTesting(nullptr); }
  ForeignProxies(const ForeignProxies&) = delete;
  ForeignProxies& operator=(const ForeignProxies&) = delete;
};

template <class MakeProxy>
std::string foreignProxy(MakeProxy makeProxy) {
  auto ao = std::make_shared<ManualActiveObject>();
  auto brokers = MakeActiveObjectInterfaceBrokers(ao, ao);
  ForeignProxies foreign;
  return outcome([&] {
    auto proxy = makeProxy(*brokers->broker, std::make_shared<ConnectionHandler>(), brokers);
    return std::string(proxy ? "a proxy" : "empty pointer");
  });
}

// A stub-side file wrapper on `ao`, as the IPC layer would call it.
std::shared_ptr<IFile> servedFile(const std::shared_ptr<qel::iface::ao::IActiveObject>& ao,
                                  std::shared_ptr<IFile> object, std::shared_ptr<IStub>* keep) {
  auto brokers = MakeActiveObjectInterfaceBrokers(ao, ao);
  *keep = brokers->broker->makeFileStub(nullptr, 1, nullptr, brokers, std::move(object));
  return InterfaceBroker().getFileInstance(*keep);
}

// Callers wait in posted calls behind a blocked item; the active object is shut down meanwhile.
// Every waiter gets a broken promise; the next call is refused at the post.
std::string shutDownWhileCallersWait() {
  auto ao = ReferenceActiveObject::create("misuse");
  std::shared_ptr<IStub> stub;
  auto file = servedFile(ao, std::make_shared<FakeFile>(), &stub);
  auto gate = std::make_shared<Gate>();
  auto entered = std::make_shared<Gate>();
  ao->postFunction([gate, entered] {
    entered->open();
    gate->wait();
  });
  // Running, not queued: so that the queue holds exactly the callers' calls below.
  if (!entered->wait()) return "the active object did not run its first item";

  constexpr int kCallers = 3;
  std::vector<std::string> seen(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      seen[i] = outcome([&] { return std::string(file->checkNumberAndValue(i, i) ? "returned" : "wrong"); });
    });
  }
  const bool queued = waitUntil([&] { return ao->queuedItems() == kCallers; });
  std::thread stopper([&] { ao->shutdown(); });
  const bool stopping = waitUntil([&] { return !ao->postFunction([] {}); });
  gate->open();
  for (auto& t : callers) t.join();
  stopper.join();
  if (!queued || !stopping) return "the callers did not queue, or the shut-down did not begin";

  std::string result;
  for (const auto& s : seen) result += s + "; ";
  return result + "then " +
         outcome([&] { return std::string(file->checkNumberAndValue(1, 1) ? "returned" : "wrong"); });
}

struct Misuse {
  std::string name;
  std::function<std::string()> provoke;
  std::string expected;  // how what the caller saw must end
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const Misuse& misuse, std::ostream* out) { *out << misuse.name; }

const Misuse kMisuses[] = {
    {"PlainStubToGetInstance",
     [] {
       auto ao = std::make_shared<ManualActiveObject>();
       auto brokers = MakeActiveObjectInterfaceBrokers(ao, ao);
       auto plainStub = InterfaceBroker().makeFileStub(nullptr, 1, nullptr, brokers, std::make_shared<FakeFile>());
       return std::string(brokers->broker->getFileInstance(plainStub) ? "an object" : "empty pointer");
     },
     "empty pointer"},
    {"OtherFamilyStubToGetInstance",
     [] {
       auto ao = std::make_shared<ManualActiveObject>();
       auto brokers = MakeActiveObjectInterfaceBrokers(ao, ao);
       auto stub = brokers->broker->makeFileRecoverySessionStub(nullptr, 1, nullptr, brokers,
                                                                std::make_shared<FakeFileRecoverySession>());
       return std::string(brokers->broker->getFileInstance(stub) ? "an object" : "empty pointer");
     },
     "empty pointer"},
    {"ProxySideWrapperStubToGetInstance",  // its inside is the bare IPC proxy: never handed out
     [] {
       auto ao = std::make_shared<ManualActiveObject>();
       auto brokers = MakeActiveObjectInterfaceBrokers(ao, ao);
       auto proxy = std::dynamic_pointer_cast<IFile>(
           brokers->broker->makeFileProxy(1, std::make_shared<ConnectionHandler>(), brokers));
       auto plainStub = InterfaceBroker().makeFileStub(nullptr, 2, nullptr, brokers, proxy);
       return std::string(proxy && brokers->broker->getFileInstance(plainStub) ? "an object" : "empty pointer");
     },
     "empty pointer"},
    {"OtherBrokersStubToGetInstance",  // any broker of this library unwraps its stub-side wrappers
     [] {
       auto ao = std::make_shared<ManualActiveObject>();
       auto brokers = MakeActiveObjectInterfaceBrokers(ao, ao);
       auto others = MakeActiveObjectInterfaceBrokers(ao, ao);
       auto file = std::make_shared<FakeFile>();
       auto stub = others->broker->makeFileStub(nullptr, 1, nullptr, others, file);
       return std::string(brokers->broker->getFileInstance(stub) == file ? "the implementation" : "something else");
     },
     "the implementation"},
    {"EmptyStubToGetInstance",
     [] {
       auto ao = std::make_shared<ManualActiveObject>();
       auto brokers = MakeActiveObjectInterfaceBrokers(ao, ao);
       return std::string(brokers->broker->getFilesRecoveredListenerInstance(nullptr) ? "an object" : "empty pointer");
     },
     "empty pointer"},
    {"ThrowingImplementationOnThePostedPath",
     [] {
       auto ao = ReferenceActiveObject::create("misuse");
       ao->setErrorHandler(nullptr);
       std::shared_ptr<IStub> stub;
       auto throwing = std::make_shared<FakeFile>();
       throwing->throwOnEachCall(std::make_exception_ptr(std::domain_error("the file is gone")));
       auto file = servedFile(ao, throwing, &stub);
       return outcome([&] { return std::string(file->checkNumberAndValue(1, 1) ? "returned" : "wrong"); });
     },
     "exception: the file is gone"},
    {"ThrowingCallable",
     [] {
       auto ao = ReferenceActiveObject::create("misuse");
       ao->setErrorHandler(nullptr);
       return outcome([&] {
         ao->callOnActiveObject([]() -> std::string { throw std::runtime_error("the callable failed"); }).get();
         return std::string("returned");
       });
     },
     "runtime_error: the callable failed"},
    {"ActionDestroyedUnrun",
     [] {
       ManualActiveObject ao;
       auto result = ao.callOnActiveObject([] { return true; });
       ao.discardAll();
       return outcome([&] { return std::string(result.get() ? "returned" : "wrong"); });
     },
     "broken_promise"},
    {"EmptyStubActiveObject",
     [] {
       return outcome([] {
         return std::string(
             MakeActiveObjectInterfaceBrokers(nullptr, std::make_shared<ManualActiveObject>()) ? "a record" : "none");
       });
     },
     "invalid_argument: ActiveObjectInterfaceBroker: the stub active object is empty"},
    {"EmptyProxyActiveObject",
     [] {
       return outcome([] {
         return std::string(ActiveObjectInterfaceBroker(std::make_shared<ManualActiveObject>(), nullptr)
                                    .makeFileProxy(1, std::make_shared<ConnectionHandler>(), nullptr)
                                ? "a proxy"
                                : "none");
       });
     },
     "invalid_argument: ActiveObjectInterfaceBroker: the proxy active object is empty"},
    {"ShutDownWhileCallersWait", shutDownWhileCallersWait,
     "broken_promise; broken_promise; broken_promise; then runtime_error: active object 'misuse' is shut down and "
     "accepts no more work"},
};

// Every family's make-proxy given a proxy that implements none of the interfaces, then the rest.
std::vector<Misuse> misuses() {
  std::vector<Misuse> all;
  for (const auto& family : qel::testing::families::allFamilyEntries()) {
    all.push_back({"Foreign" + family.stem + "Proxy",
                   [makeProxy = family.makeProxy] {
                     return foreignProxy([&](auto& b, auto c, auto r) { return makeProxy(b, 1, c, r); });
                   },
                   "invalid_argument: the proxy made by the binding library does not implement " + family.name});
  }
  all.insert(all.end(), std::begin(kMisuses), std::end(kMisuses));
  return all;
}

class MisuseAnswered : public ::testing::TestWithParam<Misuse> {};

TEST_P(MisuseAnswered, ByAClearError) { EXPECT_THAT(GetParam().provoke(), ::testing::EndsWith(GetParam().expected)); }

INSTANTIATE_TEST_SUITE_P(Misuses, MisuseAnswered, ::testing::ValuesIn(misuses()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
