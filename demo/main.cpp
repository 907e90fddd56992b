// A host of the active-object broker, in one process: it serves local implementations through
// stubs the broker makes and calls them through proxies the broker makes, over the loopback
// connection, from several client threads. Every line says which thread printed it.
//
// Exit code 0 when everything ran where and how it should, 1 otherwise.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "broker/ActiveObjectInterfaceBroker.h"
#include "demo/Console.h"
#include "demo/Implementations.h"
#include "demo/Loops.h"
#include "dispatch/WaitRegistry.h"
#include "external/ConnectionHandler.h"

namespace {

using namespace qel::iface::filemanageri;
using demo::check;
using demo::say;
using qel::proglibs::ipc2::ConnectionHandler;

const std::string kStubThread = "stub active object";
const std::string kProxyThread = "proxy active object";

// The command line: --loop=<kind> (default: reference) and --watch. An unknown argument leaves
// `kind` empty.
struct Options {
  std::string kind = "reference";
  bool watch = false;
};
Options options(int argc, char** argv) {
  Options chosen;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--watch") {
      chosen.watch = true;
    } else if (argument.rfind("--loop=", 0) == 0) {
      chosen.kind = argument.substr(7);
    } else {
      chosen.kind.clear();
      break;
    }
  }
  return chosen;
}

// Runs `body(i)` on `count` client threads named client-1..client-<count> and waits for them.
void runClients(int count, const std::function<void(int)>& body) {
  std::vector<std::thread> clients;
  for (int i = 1; i <= count; ++i) {
    clients.emplace_back([i, &body] {
      demo::threadName() = "client-" + std::to_string(i);
      try {
        body(i);
      } catch (const std::exception& e) {
        check(false, std::string("a call threw: ") + e.what());
      }
    });
  }
  for (std::thread& client : clients) client.join();
}

const char* yesNo(bool value) { return value ? "true" : "false"; }

void heading(const std::string& title) { say("== ", title, " =="); }

// A recovery session that, before it answers, asks a file through a proxy: on the stub active
// object, a synchronous call bound for the proxy active object. When that call is refused, it
// answers without the file.
class AskingRecoverySession final : public IFileRecoverySession, demo::Counted {
 public:
  explicit AskingRecoverySession(std::shared_ptr<IFile> file) : file_(std::move(file)) {}
  bool checkNumber(std::int32_t number) override {
    say("asking recovery session: checkNumber(", number, ") asks file 50 through its proxy first");
    try {
      return file_->checkNumberAndValue(number, number);
    } catch (const std::system_error& e) {
      refused = e.code() == std::errc::resource_deadlock_would_occur;
      say("asking recovery session: the call was refused at once (", e.what(), "); answering false");
      return false;
    }
  }
  void applyNumberAndObject(std::int32_t, std::shared_ptr<void>) override {}

  std::atomic<bool> refused{false};

 private:
  std::shared_ptr<IFile> file_;
};

// A client's call through a proxy waits on the proxy active object for the stub active object;
// the implementation there calls through another proxy, bound for the proxy active object, which
// is busy waiting. That call is refused at once instead of hanging both active objects, the
// implementation answers without it, and both active objects go on serving.
void showRefusedCycle(InterfaceBroker& broker, const std::shared_ptr<InterfaceBrokers>& brokers,
                      const std::shared_ptr<ConnectionHandler>& connection) {
  heading("a cycle of synchronous calls between the two active objects is refused, not a hang");
  auto fileStub =
      broker.makeFileStub(nullptr, 50, connection, brokers, std::make_shared<demo::DemoFile>(1, kStubThread));
  auto file = std::dynamic_pointer_cast<IFile>(broker.makeFileProxy(50, connection, brokers));
  auto asking = std::make_shared<AskingRecoverySession>(file);
  auto sessionStub = broker.makeFileRecoverySessionStub(nullptr, 51, connection, brokers, asking);
  auto session =
      std::dynamic_pointer_cast<IFileRecoverySession>(broker.makeFileRecoverySessionProxy(51, connection, brokers));
  runClients(1, [&](int) {
    const bool answer = session->checkNumber(5);
    say("checkNumber(5) returned ", yesNo(answer));
    check(!answer && asking->refused, "the cycle of synchronous calls was refused");
    const bool served = file->checkNumberAndValue(6, 6);
    say("checkNumberAndValue(6, 6) on file 50, right after, returned ", yesNo(served));
    check(served, "both active objects go on serving after a refused cycle");
  });
  connection->unregisterStub(50);
  connection->unregisterStub(51);
}

// A file whose check waits until `mayAnswer` opens: a deliberately slow implementation.
class SlowFile final : public IFile, demo::Counted {
 public:
  explicit SlowFile(demo::Latch& mayAnswer) : mayAnswer_(mayAnswer) {}
  bool checkNumberAndValue(std::int32_t number, std::int64_t value) override {
    say("slow file: checkNumberAndValue(", number, ", ", value, ") takes its time");
    mayAnswer_.wait();
    return number == value;
  }
  void applyNumberToFile(std::int32_t) override {}

 private:
  demo::Latch& mayAnswer_;
};

// The host's own watchdog (the library creates no thread): it looks at the waits in flight every
// 10 ms and reports those older than 100 ms, while a client is kept waiting on a slow file, then
// lets the file answer.
void watchTheWaits(InterfaceBroker& broker, const std::shared_ptr<InterfaceBrokers>& brokers,
                   const std::shared_ptr<ConnectionHandler>& connection) {
  heading("watching the waits: a host's watchdog lists the calls that wait for long");
  demo::Latch mayAnswer;
  auto slowStub = broker.makeFileStub(nullptr, 60, connection, brokers, std::make_shared<SlowFile>(mayAnswer));
  auto slow = std::dynamic_pointer_cast<IFile>(broker.makeFileProxy(60, connection, brokers));
  std::thread watchdog([&] {
    demo::threadName() = "watchdog";
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + seconds(20);
    bool reported = false;
    while (!reported && steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(10));
      const auto now = steady_clock::now();
      for (const qel::iface::ao::waits::WaitInFlight& wait : qel::iface::ao::waits::waitsInFlight()) {
        const auto waited = duration_cast<milliseconds>(now - wait.since);
        if (waited < milliseconds(100)) continue;
        char seconds[16];
        std::snprintf(seconds, sizeof(seconds), "%.2f", static_cast<double>(waited.count()) / 1000);
        const std::string who = wait.runsItemsOf != nullptr ? "the thread of '" + wait.runsItemsOfName + "'"
                                                            : std::string("a client thread");
        say("a call waits for ", seconds, " s: ", who, " waits in ", wait.operation, " for '", wait.waitsForName, "'");
        reported = true;
      }
    }
    check(reported, "the watchdog saw the slow call's waits");
    say("letting the slow file answer");
    mayAnswer.open();
  });
  runClients(1, [&](int) {
    const bool answer = slow->checkNumberAndValue(8, 8);
    say("checkNumberAndValue(8, 8) on the slow file returned ", yesNo(answer));
    check(answer, "the slow file's answer");
  });
  watchdog.join();
  slow.reset();
  connection->unregisterStub(60);
}

}  // namespace

int main(int argc, char** argv) {
  demo::threadName() = "main";
  const Options chosen = options(argc, argv);
  const std::string& kind = chosen.kind;
  std::string kinds;
  bool known = false;
  for (const std::string& k : demo::loopKinds()) {
    kinds += (kinds.empty() ? "" : "|") + k;
    known = known || k == kind;
  }
  if (!known) {
    say("usage: qel_demo [--loop=", kinds, "] [--watch]");
    return 2;
  }
  try {
    heading("set-up: two active objects (loop: " + kind + "), the broker set, a loopback connection");
    say("every line starts with the name of the thread that printed it");
    std::unique_ptr<demo::Loops> loops = demo::makeLoops(kind, kStubThread, kProxyThread);
    std::shared_ptr<qel::iface::ao::IActiveObject> stubActiveObject = loops->stub;
    std::shared_ptr<qel::iface::ao::IActiveObject> proxyActiveObject = loops->proxy;
    std::shared_ptr<InterfaceBrokers> brokers = MakeActiveObjectInterfaceBrokers(stubActiveObject, proxyActiveObject);
    InterfaceBroker& broker = *brokers->broker;
    auto connection = std::make_shared<ConnectionHandler>();

    // The far end of a connection, as a peer without active objects would serve it: the plain
    // binding library's broker.
    auto plainBrokers = std::make_shared<InterfaceBrokers>();
    plainBrokers->broker = std::make_unique<InterfaceBroker>();

    // --- IFile: a stub made by the broker, a proxy made by the broker, three clients. ---
    heading("IFile served through the broker's stub, called through its proxy by three clients");
    auto file1 = std::make_shared<demo::DemoFile>(1, kStubThread);
    auto file1Stub = broker.makeFileStub(nullptr, 1, connection, brokers, file1);
    check(broker.getFileInstance(file1Stub) == file1, "getFileInstance hands back the implementation unwrapped");
    auto file1Proxy = std::dynamic_pointer_cast<IFile>(broker.makeFileProxy(1, connection, brokers));
    check(file1Proxy != nullptr, "the proxy of file 1 is an IFile");
    runClients(3, [&](int i) {
      const bool yes = file1Proxy->checkNumberAndValue(i, i);
      say("checkNumberAndValue(", i, ", ", i, ") on file 1 returned ", yesNo(yes));
      const bool no = file1Proxy->checkNumberAndValue(i, i + 1);
      say("checkNumberAndValue(", i, ", ", i + 1, ") on file 1 returned ", yesNo(no));
      file1Proxy->applyNumberToFile(10 * i);
      say("applyNumberToFile(", 10 * i, ") on file 1 returned");
      check(yes && !no, "the results of file 1");
    });
    check(file1->calls() == 9, "file 1 saw all nine calls");

    // --- Where the proxy's calls travel: to a peer that serves file 2 through a plain stub. ---
    heading("IFile behind a plain stub: the broker's proxy forwards on the proxy active object");
    auto file2 = std::make_shared<demo::DemoFile>(2, kProxyThread);
    auto file2Stub = plainBrokers->broker->makeFileStub(nullptr, 2, connection, plainBrokers, file2);
    auto file2Proxy = std::dynamic_pointer_cast<IFile>(broker.makeFileProxy(2, connection, brokers));
    runClients(2, [&](int i) {
      const bool result = file2Proxy->checkNumberAndValue(i, std::int64_t{2} * i);
      say("checkNumberAndValue(", i, ", ", 2 * i, ") on file 2 returned ", yesNo(result));
      check(result, "the result of file 2");
    });

    // --- A wrapper's release: the implementation goes on its active object's thread. ---
    heading("release: the last reference goes on main, the implementation on its active object");
    {
      demo::Latch file3Destroyed;
      auto file3Stub = broker.makeFileStub(nullptr, 3, connection, brokers,
                                           std::make_shared<demo::DemoFile>(3, kStubThread, &file3Destroyed));
      say("dropping the only references to file 3's stub");
      connection->unregisterStub(3);
      file3Stub.reset();
      check(file3Destroyed.wait(), "file 3 was released");
      say("file 3 is gone");
    }

    // --- The file manager, and a file it returns. ---
    heading("IFilemanager served through the broker's stub, called through its proxy");
    auto filemanagerStub = broker.makeFilemanagerStub(nullptr, 20, connection, brokers,
                                                      std::make_shared<demo::DemoFilemanager>(kStubThread));
    auto filemanager = std::dynamic_pointer_cast<IFilemanager>(broker.makeFilemanagerProxy(20, connection, brokers));
    runClients(1, [&](int) {
      filemanager->applyText("reports");
      say("applyText(\"reports\") returned");
      const std::string text = filemanager->getText();
      say("getText() returned \"", text, "\"");
      check(text == "reports", "the text of the file manager");
      const std::string joined = filemanager->getTextByNumberTextAndNumber(7, "q3", 9);
      say("getTextByNumberTextAndNumber(7, \"q3\", 9) returned \"", joined, "\"");
      check(joined == "reports/7/q3/9", "the joined text of the file manager");
      filemanager->applyNumbers({1, 2, 3, 4});
      say("applyNumbers({1, 2, 3, 4}) returned");
      filemanager->applyObject(std::make_shared<std::string>("a host object"));
      say("applyObject(...) returned");

      std::shared_ptr<IFile> file4 = filemanager->getFileByNumber(4);
      say("getFileByNumber(4) returned file 4");
      auto file4Implementation = std::dynamic_pointer_cast<demo::DemoFile>(file4);
      check(file4Implementation != nullptr, "a returned file is the implementation itself, not wrapped");
      const bool direct = file4->checkNumberAndValue(2, 8);
      say("checkNumberAndValue(2, 8) on file 4, called directly, returned ", yesNo(direct));
      check(direct && file4Implementation->lastThread() == "client-1",
            "a returned file called directly runs on its caller's thread");
      // Objects that operations pass or return are not wrapped: the IPC layer asks the broker for
      // a stub and a proxy when one crosses a connection. Here the host does it by hand.
      auto file4Stub = broker.makeFileStub(nullptr, 21, connection, brokers, file4);
      auto file4Proxy = std::dynamic_pointer_cast<IFile>(broker.makeFileProxy(21, connection, brokers));
      const bool served = file4Proxy->checkNumberAndValue(3, 12);
      say("checkNumberAndValue(3, 12) on file 4, through a stub and a proxy, returned ", yesNo(served));
      check(served && file4Implementation->lastThread() == kStubThread,
            "a returned file served through the broker runs on the stub active object");
      connection->unregisterStub(21);
    });

    // --- The recovery session. ---
    heading("IFileRecoverySession served through the broker's stub, called through its proxy");
    auto sessionStub = broker.makeFileRecoverySessionStub(nullptr, 30, connection, brokers,
                                                          std::make_shared<demo::DemoRecoverySession>(kStubThread));
    auto session =
        std::dynamic_pointer_cast<IFileRecoverySession>(broker.makeFileRecoverySessionProxy(30, connection, brokers));
    runClients(2, [&](int i) {
      const int number = i == 1 ? 4 : 400;
      const bool recoverable = session->checkNumber(number);
      say("checkNumber(", number, ") returned ", yesNo(recoverable));
      check(recoverable == (number == 4), "the recovery session's answer");
    });
    runClients(1, [&](int) {
      session->applyNumberAndObject(4, std::make_shared<std::string>("restore point A"));
      say("applyNumberAndObject(4, ...) returned");
    });

    // --- The two listeners: the notifier returns before the listener runs. ---
    heading("listeners: each notification returns before the listener runs");
    demo::Latch recoveryMayRun, recoveryDone, filesMayRun, filesDone;
    auto recoveryListenerStub = broker.makeFileRecoveryListenerStub(
        nullptr, 40, connection, brokers,
        std::make_shared<demo::DemoRecoveryListener>(kStubThread, recoveryMayRun, recoveryDone));
    auto filesListenerStub = broker.makeFilesRecoveredListenerStub(
        nullptr, 41, connection, brokers,
        std::make_shared<demo::DemoFilesRecoveredListener>(kStubThread, filesMayRun, filesDone));
    auto recoveryListener =
        std::dynamic_pointer_cast<IFileRecoveryListener>(broker.makeFileRecoveryListenerProxy(40, connection, brokers));
    auto filesListener = std::dynamic_pointer_cast<IFilesRecoveredListener>(
        broker.makeFilesRecoveredListenerProxy(41, connection, brokers));
    runClients(1, [&](int) {
      recoveryListener->notifyObject(std::make_shared<std::string>("object 17 recovered"));
      say("notifyObject(...) returned; opening the recovery listener's latch");
      recoveryMayRun.open();
      check(recoveryDone.wait(), "the recovery listener finished");

      {
        std::vector<RecoveredFile> files{{"/data/a.txt", 120, true}, {"/data/b.bin", 4096, false}};
        filesListener->notifyRecoveredFiles(files, true, false);
      }
      say("notifyRecoveredFiles(2 files, true, false) returned and its list is gone; opening the latch");
      filesMayRun.open();
      check(filesDone.wait(), "the files-recovered listener finished");
    });

    showRefusedCycle(broker, brokers, connection);
    if (chosen.watch) watchTheWaits(broker, brokers, connection);

    // --- Shut-down: drop everything, then stop the active objects. ---
    heading("shut-down");
    file1Proxy.reset();
    file2Proxy.reset();
    filemanager.reset();
    session.reset();
    recoveryListener.reset();
    filesListener.reset();
    file1Stub.reset();
    file2Stub.reset();
    filemanagerStub.reset();
    sessionStub.reset();
    recoveryListenerStub.reset();
    filesListenerStub.reset();
    file1.reset();
    file2.reset();
    connection.reset();
    brokers.reset();
    plainBrokers.reset();
    // Queued release functions still run during shut-down, on the active objects' threads. The
    // proxy active object goes first: releasing a proxy may let go of the connection and with it
    // the stubs it serves, whose releases are then posted to the stub active object.
    proxyActiveObject->shutdown();
    stubActiveObject->shutdown();
    stubActiveObject.reset();
    proxyActiveObject.reset();
    loops.reset();  // ends the host's loops
    const int alive = demo::Counted::alive().load();
    say(alive, " implementations alive after shut-down");
    check(alive == 0, "every implementation was released");
  } catch (const std::exception& e) {
    check(false, std::string("the demo threw: ") + e.what());
  }

  const int failures = demo::failures().load();
  if (failures != 0) {
    say("demo FAILED: ", failures, " problem(s)");
    return 1;
  }
  say("demo finished: every call ran where it should");
  return 0;
}
