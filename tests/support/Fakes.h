// Fakes and synchronisation helpers for tests of the broker and its wrappers.
//
// Header-only; the bounded waits (kWaitBound, waitUntil, Gate, BoundedThread) come from
// tests/support/Bounded.h, which this header includes. What is here:
// - FakeError: the exception type fakes throw on demand.
// - ObjectTracker / makeTrackedObject: an opaque object (as passed to applyObject, notifyObject,
//   ...) that records when and on which thread it was destroyed.
// - FakeFile, FakeFilemanager, FakeFileRecoverySession, FakeFileRecoveryListener,
//   FakeFilesRecoveredListener: recording implementations of the interfaces (FakeBase has
//   what they share: the call log, the arguments received, the results handed back, blocking
//   and throwing on demand, and a record of their own destruction).
// - FakeIpcProxy<Fake>: a fake that is also an IPC proxy, for the binding library's
//   setProxyFactoryForTesting; ForeignIpcProxy: an IPC proxy that implements no interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dispatch/Action.h"
#include "external/ConnectionHandler.h"
#include "external/IActiveObject.h"
#include "external/IFile.h"
#include "external/IFileRecoveryListener.h"
#include "external/IFileRecoverySession.h"
#include "external/IFilemanager.h"
#include "external/IFilesRecoveredListener.h"
#include "external/IpcTypes.h"
#include "external/RecoveredFile.h"
#include "tests/support/Bounded.h"

namespace qel::testing {

// The exception a fake throws when told to; tests catch it by type and compare what().
class FakeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Records the destruction of one tracked object. Thread safety: any thread may read it.
class ObjectTracker {
 public:
  bool destroyed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return destroyed_;
  }
  // The thread the object was destroyed on (a default id while it lives).
  std::thread::id destroyedOn() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return thread_;
  }
  void markDestroyed() {
    std::lock_guard<std::mutex> lock(mutex_);
    destroyed_ = true;
    thread_ = std::this_thread::get_id();
  }

 private:
  mutable std::mutex mutex_;
  bool destroyed_ = false;  // guarded by mutex_
  std::thread::id thread_;  // guarded by mutex_
};

// Makes an opaque object whose destruction `tracker` records. The object holds the tracker.
inline std::shared_ptr<void> makeTrackedObject(std::shared_ptr<ObjectTracker> tracker) {
  return std::shared_ptr<int>(new int(0), [tracker = std::move(tracker)](int* object) {
    delete object;
    tracker->markDestroyed();
  });
}

// What a fake recorded of its own destruction; outlives the fake.
struct Destruction {
  bool happened = false;
  std::thread::id thread;
  bool onOwnActiveObject = false;    // isCurrentThread() of the watched own active object
  bool onOtherActiveObject = false;  // isCurrentThread() of the watched other active object
};

// What every fake shares.
//
// Every operation of a fake enters a CallScope first, which logs the call (operation name, thread,
// and whether the watched active objects report it as their own), then blocks on the gate given
// to blockCallsOn (bounded), then throws what throwOnEachCall gave; the operation then records its
// arguments and returns the configured result. A thrown call records no arguments and is not
// counted as finished.
//
// Threads: operations may run on any thread; every record is guarded by one mutex, so a test may
// read from another thread. Configure (watch, results, blocking, throwing) before the fake is
// used. Recording does not allocate until the reserved room is used up, and copies the content of
// strings, vectors and lists only while copyArguments is on (the default), so a fake can take
// part in a test that counts allocations.
// Destruction: records where it happened into destruction(), which outlives the fake.
class FakeBase {
 public:
  using IActiveObject = iface::ao::IActiveObject;

  struct Call {
    const char* operation;
    std::thread::id thread;
    bool onOwnActiveObject;
    bool onOtherActiveObject;
  };

  // The arguments received, over all calls.
  struct Received {
    std::vector<std::int64_t> integers;      // every integer and flag, in parameter and call order
    const void* containerAddress = nullptr;  // the last string, vector or list argument
    std::size_t containerSize = 0;
    std::string text;                                       // copy of the last string (copyArguments)
    std::vector<std::uint32_t> numbers;                     // copy of the last vector (copyArguments)
    std::vector<iface::filemanageri::RecoveredFile> files;  // copy of the last list (copyArguments)
    std::vector<const void*> objects;                       // each object argument (nullptr if empty)
    std::vector<long> objectUseCounts;                      // its use_count inside the call
  };

  FakeBase() : destruction_(std::make_shared<Guarded<Destruction>>()) {
    calls_.reserve(kReserved);
    received_.integers.reserve(kReserved);
    received_.objects.reserve(kReserved);
    received_.objectUseCounts.reserve(kReserved);
  }
  virtual ~FakeBase() {
    Destruction record;
    record.happened = true;
    record.thread = std::this_thread::get_id();
    probe(record.onOwnActiveObject, record.onOtherActiveObject);
    std::lock_guard<std::mutex> lock(destruction_->mutex);
    destruction_->value = record;
  }
  FakeBase(const FakeBase&) = delete;
  FakeBase& operator=(const FakeBase&) = delete;

  // The active objects each call and the destruction are checked against (either may be empty).
  void watch(const std::shared_ptr<IActiveObject>& own, const std::shared_ptr<IActiveObject>& other) {
    own_ = own;
    other_ = other;
  }
  // Makes every call block on `gate` (for at most kWaitBound) before it does anything else.
  void blockCallsOn(std::shared_ptr<Gate> gate) {
    std::lock_guard<std::mutex> lock(mutex_);
    gate_ = std::move(gate);
  }
  // Makes every call throw `error`; an empty pointer stops it.
  void throwOnEachCall(std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(mutex_);
    error_ = std::move(error);
  }
  void copyArguments(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    copyArguments_ = on;
  }

  // Results handed back by the operations that have one.
  bool boolResult = true;
  std::string textResult = "the text a fake hands back";
  std::shared_ptr<iface::filemanageri::IFile> fileResult;

  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::size_t callCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_.size();
  }
  // Calls that returned normally.
  std::size_t finishedCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_;
  }
  // Waits until at least `count` calls have entered; false when kWaitBound ran out.
  bool waitForCalls(std::size_t count) const {
    return waitUntil([&] { return callCount() >= count; });
  }
  // True when a call gave up waiting on its gate.
  bool gateTimedOut() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return gateTimedOut_;
  }
  // How often this fake asked the watched other active object isCurrentThread(), so a test can
  // tell those questions from the ones a wrapper asked.
  std::size_t otherProbes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return otherProbes_;
  }
  Received received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  // The shared record the destructor fills in.
  std::function<Destruction()> destruction() const {
    return [record = destruction_] {
      std::lock_guard<std::mutex> lock(record->mutex);
      return record->value;
    };
  }

 protected:
  // Logs one call, then blocks or throws as configured; its end marks the call finished.
  class CallScope {
   public:
    CallScope(FakeBase& fake, const char* operation) : fake_(fake) { fake_.enter(operation); }
    ~CallScope() { fake_.leave(); }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

   private:
    FakeBase& fake_;
  };

  void recordIntegers(std::initializer_list<std::int64_t> values) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::int64_t value : values) received_.integers.push_back(value);
  }
  void recordText(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    recordContainer(&text, text.size());
    if (copyArguments_) received_.text = text;
  }
  void recordNumbers(const std::vector<std::uint32_t>& numbers) {
    std::lock_guard<std::mutex> lock(mutex_);
    recordContainer(&numbers, numbers.size());
    if (copyArguments_) received_.numbers = numbers;
  }
  void recordFiles(const std::vector<iface::filemanageri::RecoveredFile>& files) {
    std::lock_guard<std::mutex> lock(mutex_);
    recordContainer(&files, files.size());
    if (copyArguments_) received_.files = files;
  }
  void recordObject(const std::shared_ptr<void>& object) {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.objects.push_back(object.get());
    received_.objectUseCounts.push_back(object.use_count());
  }

 private:
  static constexpr std::size_t kReserved = 256;

  template <class T>
  struct Guarded {
    std::mutex mutex;
    T value;  // guarded by mutex
  };

  void probe(bool& onOwn, bool& onOther) {
    const auto own = own_.lock();
    const auto other = other_.lock();
    onOwn = own && own->isCurrentThread();
    onOther = false;
    if (other) {
      onOther = other->isCurrentThread();
      std::lock_guard<std::mutex> lock(mutex_);
      ++otherProbes_;
    }
  }

  void enter(const char* operation) {
    Call call{operation, std::this_thread::get_id(), false, false};
    probe(call.onOwnActiveObject, call.onOtherActiveObject);
    std::shared_ptr<Gate> gate;
    std::exception_ptr error;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(call);
      gate = gate_;
      error = error_;
    }
    if (gate && !gate->wait()) {
      std::lock_guard<std::mutex> lock(mutex_);
      gateTimedOut_ = true;
    }
    if (error) std::rethrow_exception(error);
  }

  void leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++finished_;
  }

  void recordContainer(const void* address, std::size_t size) {
    received_.containerAddress = address;
    received_.containerSize = size;
  }

  std::weak_ptr<IActiveObject> own_;
  std::weak_ptr<IActiveObject> other_;
  std::shared_ptr<Guarded<Destruction>> destruction_;

  mutable std::mutex mutex_;
  std::vector<Call> calls_;      // guarded by mutex_
  Received received_;            // guarded by mutex_
  std::size_t finished_ = 0;     // guarded by mutex_
  std::size_t otherProbes_ = 0;  // guarded by mutex_
  bool gateTimedOut_ = false;    // guarded by mutex_
  bool copyArguments_ = true;    // guarded by mutex_
  std::shared_ptr<Gate> gate_;   // guarded by mutex_
  std::exception_ptr error_;     // guarded by mutex_
};

// Recording IFile: checkNumberAndValue hands back boolResult.
class FakeFile : public iface::filemanageri::IFile, public FakeBase {
 public:
  bool checkNumberAndValue(std::int32_t number, std::int64_t value) override {
    CallScope scope(*this, "checkNumberAndValue");
    recordIntegers({number, value});
    return boolResult;
  }
  void applyNumberToFile(std::int32_t number) override {
    CallScope scope(*this, "applyNumberToFile");
    recordIntegers({number});
  }
};

// Recording IFilemanager: the getFile operations hand back fileResult, the getText ones
// textResult.
class FakeFilemanager : public iface::filemanageri::IFilemanager, public FakeBase {
 public:
  using IFile = iface::filemanageri::IFile;

  void applyText(const std::string& text) override {
    CallScope scope(*this, "applyText");
    recordText(text);
  }
  std::shared_ptr<IFile> getFileByNumber(std::int32_t number) override {
    CallScope scope(*this, "getFileByNumber");
    recordIntegers({number});
    return fileResult;
  }
  std::shared_ptr<IFile> getFileByNumberAndValue(std::int32_t number, std::int64_t value) override {
    CallScope scope(*this, "getFileByNumberAndValue");
    recordIntegers({number, value});
    return fileResult;
  }
  std::shared_ptr<IFile> getFileByNumberTextAndValue(std::int32_t number, const std::string& text,
                                                     std::int64_t value) override {
    CallScope scope(*this, "getFileByNumberTextAndValue");
    recordIntegers({number, value});
    recordText(text);
    return fileResult;
  }
  std::string getTextByNumberTextAndNumber(std::int32_t number, const std::string& text,
                                           std::int32_t otherNumber) override {
    CallScope scope(*this, "getTextByNumberTextAndNumber");
    recordIntegers({number, otherNumber});
    recordText(text);
    return textResult;
  }
  void applyNumber(std::int32_t number) override {
    CallScope scope(*this, "applyNumber");
    recordIntegers({number});
  }
  void applyOtherNumber(std::int32_t number) override {
    CallScope scope(*this, "applyOtherNumber");
    recordIntegers({number});
  }
  void applyNumbers(const std::vector<std::uint32_t>& numbers) override {
    CallScope scope(*this, "applyNumbers");
    recordNumbers(numbers);
  }
  std::string getText() override {
    CallScope scope(*this, "getText");
    return textResult;
  }
  void applyObject(std::shared_ptr<void> object) override {
    CallScope scope(*this, "applyObject");
    recordObject(object);
  }
};

// Recording IFileRecoverySession: checkNumber hands back boolResult.
class FakeFileRecoverySession : public iface::filemanageri::IFileRecoverySession, public FakeBase {
 public:
  bool checkNumber(std::int32_t number) override {
    CallScope scope(*this, "checkNumber");
    recordIntegers({number});
    return boolResult;
  }
  void applyNumberAndObject(std::int32_t number, std::shared_ptr<void> object) override {
    CallScope scope(*this, "applyNumberAndObject");
    recordIntegers({number});
    recordObject(object);
  }
};

// Recording IFileRecoveryListener.
class FakeFileRecoveryListener : public iface::filemanageri::IFileRecoveryListener, public FakeBase {
 public:
  void notifyObject(std::shared_ptr<void> object) override {
    CallScope scope(*this, "notifyObject");
    recordObject(object);
  }
};

// Recording IFilesRecoveredListener: the two flags are recorded as integers, first then second.
class FakeFilesRecoveredListener : public iface::filemanageri::IFilesRecoveredListener, public FakeBase {
 public:
  void notifyRecoveredFiles(const std::vector<iface::filemanageri::RecoveredFile>& files, bool finished,
                            bool cancelled) override {
    CallScope scope(*this, "notifyRecoveredFiles");
    recordIntegers({finished, cancelled});
    recordFiles(files);
  }
};

// A recording fake that is also an IPC proxy: what the binding library's proxy factory for tests
// returns in place of a loopback proxy. The IProxy operations answer the id and connection it was
// made with, on the calling thread, and count their calls.
template <class Fake>
class FakeIpcProxy final : public Fake, public proglibs::ipc2::IProxy {
 public:
  FakeIpcProxy(int id, std::shared_ptr<proglibs::ipc2::ConnectionHandler> connection)
      : id_(id), connection_(std::move(connection)) {}

  int objectId() const override {
    noteProxyCall();
    return id_;
  }
  std::shared_ptr<proglibs::ipc2::ConnectionHandler> connectionHandler() const override {
    noteProxyCall();
    return connection_;
  }
  // Calls of objectId() and connectionHandler(), and the thread of the last one.
  std::size_t proxyCalls() const {
    std::lock_guard<std::mutex> lock(proxyMutex_);
    return proxyCalls_;
  }
  std::thread::id lastProxyCallThread() const {
    std::lock_guard<std::mutex> lock(proxyMutex_);
    return lastProxyCallThread_;
  }

 private:
  void noteProxyCall() const {
    std::lock_guard<std::mutex> lock(proxyMutex_);
    ++proxyCalls_;
    lastProxyCallThread_ = std::this_thread::get_id();
  }

  const int id_;
  const std::shared_ptr<proglibs::ipc2::ConnectionHandler> connection_;
  mutable std::mutex proxyMutex_;
  mutable std::size_t proxyCalls_ = 0;           // guarded by proxyMutex_
  mutable std::thread::id lastProxyCallThread_;  // guarded by proxyMutex_
};

// An IPC proxy that implements none of the interfaces.
class ForeignIpcProxy final : public proglibs::ipc2::IProxy {
 public:
  int objectId() const override { return 0; }
  std::shared_ptr<proglibs::ipc2::ConnectionHandler> connectionHandler() const override { return nullptr; }
};

}  // namespace qel::testing
