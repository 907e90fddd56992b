// Fakes and synchronisation helpers for tests of the broker and its wrappers.
//
// Header-only; the bounded waits (kWaitBound, waitUntil, Gate, BoundedThread) come from
// tests/support/Bounded.h, which this header includes. What is here:
// - FakeError: the exception type fakes throw on demand.
// - ObjectTracker / makeTrackedObject: an opaque object (as passed to applyObject, notifyObject,
//   ...) that records when and on which thread it was destroyed.
// - FakeFile, FakeFilemanager, FakeFileRecoverySession, FakeFileRecoveryListener,
//   FakeFilesRecoveredListener: recording implementations of the interfaces, one line per
//   operation (FakeBase has what they share: the call log, the arguments received and the results
//   handed back, both kept by type (tests/support/ByType.h), blocking and throwing on demand, and
//   a record of their own destruction).
// - FakeIpcProxy<Fake>: a fake that is also an IPC proxy, for the binding library's
//   setProxyFactoryForTesting; ForeignIpcProxy: an IPC proxy that implements no interface.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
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
#include "tests/support/ByType.h"
#include "tests/support/Samples.h"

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
// Every operation of a fake is one line, `return record<&I::op>("op", arguments...);`, which
// enters a CallScope first, logging the call (operation name, thread, and whether the watched
// active objects report it as their own), blocking on the gate given to blockCallsOn (bounded)
// and throwing what throwOnEachCall gave; then it records every argument by its type and hands
// back the result set for the operation's result type (setResult), else that type's default
// sample (tests/support/Samples.h). A thrown call records no arguments and is not counted as
// finished.
//
// Threads: operations may run on any thread; every record is guarded by one mutex, so a test may
// read from another thread. Configure (watch, results, blocking, throwing) before the fake is
// used. Recording does not allocate until the reserved room is used up, and copies arguments
// other than integers, flags and shared pointers only while copyArguments is on (the default), so
// a fake can take part in a test that counts allocations; handing back a result copies it.
// Destruction: records where it happened into destruction(), which outlives the fake.
class FakeBase {
 public:
  using IActiveObject = iface::ao::IActiveObject;

  // The most parameters an operation of a fake may have.
  static constexpr std::size_t kMaxParameters = 8;

  struct Call {
    const char* operation;
    std::thread::id thread;
    bool onOwnActiveObject;
    bool onOtherActiveObject;
  };

  // The arguments received, over all calls.
  struct Received {
    std::vector<std::int64_t> integers;  // every integer and flag, in parameter and call order
    std::vector<const void*> objects;    // each shared-pointer argument (nullptr if empty)
    std::vector<long> objectUseCounts;   // its use_count inside the call
    // Where each argument of the last call lay: for a parameter taken by reference, the caller's
    // object (or the copy a posted call made of it).
    std::array<const void*, kMaxParameters> addresses{};
    std::string text;  // the last std::string argument (copyArguments)
    // Every other argument (not an integer, flag or shared pointer) of type T at position p, as a
    // std::vector<T> in call order at index p (copyArguments).
    ValuesByType values;

    // Every argument of type T received at parameter `position`, in call order.
    template <class T>
    std::vector<T> all(std::size_t position) const {
      const auto* found = values.find<std::vector<T>>(position);
      return found != nullptr ? *found : std::vector<T>();
    }
    // The argument of type T at `position` of the last call but `fromEnd`, or nullptr.
    template <class T>
    const T* last(std::size_t position, std::size_t fromEnd = 0) const {
      const auto* found = values.find<std::vector<T>>(position);
      if (found == nullptr || found->size() <= fromEnd) return nullptr;
      return &(*found)[found->size() - 1 - fromEnd];
    }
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

  // Makes every operation whose result type is R hand back `value`.
  template <class R>
  void setResult(R value) {
    static_assert(!std::is_pointer_v<R>, "give a result of the operation's own result type");
    std::lock_guard<std::mutex> lock(mutex_);
    results_.findOrMake<R>(0, [] { return R(); }) = std::move(value);
  }
  // Makes every value of `results` (by type, at index 0) the result of the operations of its type.
  void setResults(const ValuesByType& results) {
    std::lock_guard<std::mutex> lock(mutex_);
    results_.assign(results);
  }
  // What an operation whose result type is R hands back: a copy, as the operation makes it.
  template <class R>
  R resultOf() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_.findOrMake<R>(0, [] { return SampleOf<R>::make(Sample::kDefault, kResultPosition); });
  }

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

  // One call of `Operation`, logged as `name`: enters its CallScope, records every argument (all
  // of them, in parameter order) and hands back the result set for its result type.
  template <auto Operation, class... A>
  typename OperationTypes<decltype(Operation)>::Result record(const char* name, const A&... arguments) {
    using Types = OperationTypes<decltype(Operation)>;
    static_assert(std::is_same_v<std::tuple<std::decay_t<A>...>, DecayedTuple<typename Types::Parameters>>,
                  "a fake records every argument of its operation, in parameter order");
    static_assert(sizeof...(A) <= kMaxParameters, "more parameters than FakeBase::kMaxParameters");
    CallScope scope(*this, name);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::size_t position = 0;
      (recordArgument(position++, arguments), ...);
    }
    if constexpr (!std::is_void_v<typename Types::Result>) return resultOf<typename Types::Result>();
  }

 private:
  static constexpr std::size_t kReserved = 64;

  template <class Tuple>
  struct Decayed;
  template <class... P>
  struct Decayed<std::tuple<P...>> {
    using type = std::tuple<std::decay_t<P>...>;
  };
  template <class Tuple>
  using DecayedTuple = typename Decayed<Tuple>::type;

  template <class T>
  struct Guarded {
    std::mutex mutex;
    T value;  // guarded by mutex
  };

  // Called with mutex_ held.
  template <class T>
  void recordArgument(std::size_t position, const T& value) {
    received_.addresses[position] = &value;
    if constexpr (kIsInteger<T>) {
      received_.integers.push_back(static_cast<std::int64_t>(value));
    } else if constexpr (IsSharedPointer<T>::value) {
      received_.objects.push_back(value.get());
      received_.objectUseCounts.push_back(value.use_count());
    } else if (copyArguments_) {
      received_.values.findOrMake<std::vector<T>>(position, [] { return std::vector<T>(); }).push_back(value);
      if constexpr (std::is_same_v<T, std::string>) received_.text = value;
    }
  }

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

  std::weak_ptr<IActiveObject> own_;
  std::weak_ptr<IActiveObject> other_;
  std::shared_ptr<Guarded<Destruction>> destruction_;

  mutable std::mutex mutex_;
  std::vector<Call> calls_;       // guarded by mutex_
  Received received_;             // guarded by mutex_
  mutable ValuesByType results_;  // guarded by mutex_; made on first use
  std::size_t finished_ = 0;      // guarded by mutex_
  std::size_t otherProbes_ = 0;   // guarded by mutex_
  bool gateTimedOut_ = false;     // guarded by mutex_
  bool copyArguments_ = true;     // guarded by mutex_
  std::shared_ptr<Gate> gate_;    // guarded by mutex_
  std::exception_ptr error_;      // guarded by mutex_
};

// The recording fakes of the interfaces: each operation records its call and hands back the
// result set for its result type.
class FakeFile : public iface::filemanageri::IFile, public FakeBase {
 public:
  using I = iface::filemanageri::IFile;
  bool checkNumberAndValue(std::int32_t number, std::int64_t value) override {
    return record<&I::checkNumberAndValue>("checkNumberAndValue", number, value);
  }
  void applyNumberToFile(std::int32_t number) override { record<&I::applyNumberToFile>("applyNumberToFile", number); }
};

// The file a sample of a std::shared_ptr<IFile> holds (tests/support/Samples.h).
template <>
struct SampleObject<iface::filemanageri::IFile> {
  static std::shared_ptr<iface::filemanageri::IFile> make() { return std::make_shared<FakeFile>(); }
};

class FakeFilemanager : public iface::filemanageri::IFilemanager, public FakeBase {
 public:
  using I = iface::filemanageri::IFilemanager;
  using IFile = iface::filemanageri::IFile;

  void applyText(const std::string& text) override { record<&I::applyText>("applyText", text); }
  std::shared_ptr<IFile> getFileByNumber(std::int32_t number) override {
    return record<&I::getFileByNumber>("getFileByNumber", number);
  }
  std::shared_ptr<IFile> getFileByNumberAndValue(std::int32_t number, std::int64_t value) override {
    return record<&I::getFileByNumberAndValue>("getFileByNumberAndValue", number, value);
  }
  std::shared_ptr<IFile> getFileByNumberTextAndValue(std::int32_t number, const std::string& text,
                                                     std::int64_t value) override {
    return record<&I::getFileByNumberTextAndValue>("getFileByNumberTextAndValue", number, text, value);
  }
  std::string getTextByNumberTextAndNumber(std::int32_t number, const std::string& text,
                                           std::int32_t otherNumber) override {
    return record<&I::getTextByNumberTextAndNumber>("getTextByNumberTextAndNumber", number, text, otherNumber);
  }
  void applyNumber(std::int32_t number) override { record<&I::applyNumber>("applyNumber", number); }
  void applyOtherNumber(std::int32_t number) override { record<&I::applyOtherNumber>("applyOtherNumber", number); }
  void applyNumbers(const std::vector<std::uint32_t>& numbers) override {
    record<&I::applyNumbers>("applyNumbers", numbers);
  }
  std::string getText() override { return record<&I::getText>("getText"); }
  void applyObject(std::shared_ptr<void> object) override { record<&I::applyObject>("applyObject", object); }
};

class FakeFileRecoverySession : public iface::filemanageri::IFileRecoverySession, public FakeBase {
 public:
  using I = iface::filemanageri::IFileRecoverySession;
  bool checkNumber(std::int32_t number) override { return record<&I::checkNumber>("checkNumber", number); }
  void applyNumberAndObject(std::int32_t number, std::shared_ptr<void> object) override {
    record<&I::applyNumberAndObject>("applyNumberAndObject", number, object);
  }
};

class FakeFileRecoveryListener : public iface::filemanageri::IFileRecoveryListener, public FakeBase {
 public:
  using I = iface::filemanageri::IFileRecoveryListener;
  void notifyObject(std::shared_ptr<void> object) override { record<&I::notifyObject>("notifyObject", object); }
};

class FakeFilesRecoveredListener : public iface::filemanageri::IFilesRecoveredListener, public FakeBase {
 public:
  using I = iface::filemanageri::IFilesRecoveredListener;
  void notifyRecoveredFiles(const std::vector<iface::filemanageri::RecoveredFile>& files, bool finished,
                            bool cancelled) override {
    record<&I::notifyRecoveredFiles>("notifyRecoveredFiles", files, finished, cancelled);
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
