// Load test: many threads call through stubs and proxies of every family on shared reference
// active objects, while other threads make and drop wrappers, brokers and records, and active
// objects shut down with work still queued. It checks every result, every notification and every
// release, and prints the figures at the end.
//
// Runs for QEL_STRESS_SECONDS seconds (default 2) and at most a bounded number of operations per
// thread; every budget (calls, notifications, records churned, cells shut down) grows with the
// duration, so a longer run covers more of each. A run that does not wind down within a generous
// bound aborts instead of hanging.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "activeobjects/ReferenceActiveObject.h"
#include "broker/ActiveObjectInterfaceBroker.h"
#include "tests/support/Bounded.h"
#include "tests/wrappers/Families.h"

namespace {

using namespace qel::iface::filemanageri;
using qel::iface::ao::IActiveObject;
using qel::iface::ao::ReferenceActiveObject;
using qel::proglibs::ipc2::ConnectionHandler;
using qel::proglibs::ipc2::IProxy;
using qel::proglibs::ipc2::IStub;
using qel::testing::Gate;
using Clock = std::chrono::steady_clock;

double stressSeconds() {
  const char* setting = std::getenv("QEL_STRESS_SECONDS");
  if (setting == nullptr) return 2.0;
  const double seconds = std::atof(setting);
  return seconds > 0 ? seconds : 2.0;
}

// ---------------------------------------------------------------------------------------------
// What went wrong, kept for the failure message (the first few of each kind).

class Faults {
 public:
  void add(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    if (samples_.size() < 20) samples_.push_back(what);
  }
  std::size_t count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  std::string samples() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const auto& s : samples_) all += "  " + s + "\n";
    return all;
  }

 private:
  mutable std::mutex mutex_;
  std::size_t count_ = 0;
  std::vector<std::string> samples_;
};

Faults faults;

// ---------------------------------------------------------------------------------------------
// An active object of the test with the flag that says it may have refused or dropped work.

struct Tracked {
  std::shared_ptr<ReferenceActiveObject> ao;
  std::atomic<bool> shutdownRequested{false};
};

// Keeps every tracked active object alive to the end of the test, so implementations can ask
// theirs in their destructor whatever thread they are released on.
class Registry {
 public:
  Tracked& make(const std::string& name);
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    all_.clear();
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return all_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::deque<std::unique_ptr<Tracked>> all_;
};

// Exceptions that left an item on some active object: expected only once it was asked to shut
// down (a proxy-side call whose stub side refused or dropped it).
struct AoErrors {
  std::atomic<std::size_t> expected{0};
};
AoErrors aoErrors;

bool isRefusal(const std::string& what) { return what.find("accepts no more work") != std::string::npos; }

Tracked& Registry::make(const std::string& name) {
  auto tracked = std::make_unique<Tracked>();
  tracked->ao = ReferenceActiveObject::create(name);
  // Only broken promises and refusals may leave an item, and only once shut-down was requested
  // of one of the active objects the item's path runs through: this one or (for a proxy-side call)
  // the stub side, which the calling path shows in the error itself.
  // The handler tells the two allowed kinds apart by type alone and reads nothing of the
  // exception object: the caller waiting for the same call receives that very object and checks it
  // in full (judge below). libstdc++ counts the object's references without ThreadSanitizer seeing
  // it, so reading it on both threads would be reported as a race on its release.
  tracked->ao->setErrorHandler([name](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::future_error&) {
      aoErrors.expected.fetch_add(1, std::memory_order_relaxed);
    } catch (const std::runtime_error&) {
      aoErrors.expected.fetch_add(1, std::memory_order_relaxed);
    } catch (...) {
      faults.add("[" + name + "] an item threw something other than a broken promise or a refusal");
    }
  });
  std::lock_guard<std::mutex> lock(mutex_);
  all_.push_back(std::move(tracked));
  return *all_.back();
}

Registry registry;

// ---------------------------------------------------------------------------------------------
// The ledger of implementations: made, released on their active object's thread, or released on
// the destroying thread because their active object had shut down.

class Ledger {
 public:
  std::uint64_t created() {
    const std::uint64_t serial = next_.fetch_add(1) + 1;
    std::lock_guard<std::mutex> lock(mutex_);
    live_.insert(serial);
    return serial;
  }
  void released(std::uint64_t serial, const Tracked& home) {
    const bool onThread = home.ao->isCurrentThread();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (live_.erase(serial) == 0) faults.add("object " + std::to_string(serial) + " released twice");
    }
    if (onThread) {
      onThread_.fetch_add(1);
    } else if (home.shutdownRequested.load()) {
      afterShutdown_.fetch_add(1);
    } else {
      wrongThread_.fetch_add(1);
      faults.add("object " + std::to_string(serial) + " released off its active object's thread (" + home.ao->name() +
                 ") while it ran");
    }
  }
  std::uint64_t made() const { return next_.load(); }
  std::uint64_t onThread() const { return onThread_.load(); }
  std::uint64_t afterShutdown() const { return afterShutdown_.load(); }
  std::uint64_t wrongThread() const { return wrongThread_.load(); }
  std::size_t live() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return live_.size();
  }

 private:
  std::atomic<std::uint64_t> next_{0};
  std::atomic<std::uint64_t> onThread_{0};
  std::atomic<std::uint64_t> afterShutdown_{0};
  std::atomic<std::uint64_t> wrongThread_{0};
  mutable std::mutex mutex_;
  std::unordered_set<std::uint64_t> live_;  // guarded by mutex_
};

Ledger ledger;

// ---------------------------------------------------------------------------------------------
// Notification streams: one per notifier and target; each notification carries its stream and a
// sequence number from 1 up, and must arrive once, in order, without a gap.

struct Stream {
  const Tracked* first = nullptr;  // the active objects its path runs through
  const Tracked* second = nullptr;
  std::uint64_t posted = 0;     // written by its notifier only
  std::uint64_t delivered = 0;  // guarded by Streams::mutex_
  std::uint64_t last = 0;       // guarded by Streams::mutex_
};

class Streams {
 public:
  std::uint64_t open(const Tracked* first, const Tracked* second) {
    std::lock_guard<std::mutex> lock(mutex_);
    streams_.emplace_back();
    streams_.back().first = first;
    streams_.back().second = second;
    return streams_.size() - 1;
  }
  Stream& at(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return streams_[id];
  }
  void delivered(std::uint64_t id, std::uint64_t sequence) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (id >= streams_.size()) {
      faults.add("notification of an unknown stream " + std::to_string(id));
      return;
    }
    Stream& stream = streams_[id];
    if (sequence != stream.last + 1) {
      faults.add("stream " + std::to_string(id) + ": notification " + std::to_string(sequence) + " after " +
                 std::to_string(stream.last) + (sequence <= stream.last ? " (again or out of order)" : " (gap)"));
    }
    stream.last = std::max(stream.last, sequence);
    ++stream.delivered;
  }
  // Checks every stream: all delivered where no active object on its path shut down, a prefix
  // otherwise. Returns {posted, delivered, lost to shut-down}.
  std::array<std::uint64_t, 3> settle() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::array<std::uint64_t, 3> figures{0, 0, 0};
    for (std::size_t id = 0; id < streams_.size(); ++id) {
      const Stream& s = streams_[id];
      figures[0] += s.posted;
      figures[1] += s.delivered;
      const bool mayLose = s.first->shutdownRequested.load() || (s.second && s.second->shutdownRequested.load());
      if (s.delivered > s.posted) {
        faults.add("stream " + std::to_string(id) + ": " + std::to_string(s.delivered) + " delivered of " +
                   std::to_string(s.posted) + " posted");
      } else if (s.delivered < s.posted) {
        if (mayLose) {
          figures[2] += s.posted - s.delivered;
        } else {
          faults.add("stream " + std::to_string(id) + ": only " + std::to_string(s.delivered) + " delivered of " +
                     std::to_string(s.posted) + " posted, with its active objects running");
        }
      }
    }
    return figures;
  }

 private:
  std::mutex mutex_;
  std::deque<Stream> streams_;  // guarded by mutex_; a deque, so references stay valid
};

Streams streams;

// ---------------------------------------------------------------------------------------------
// Arguments that check themselves, so an implementation can tell a damaged copy.

std::string textFor(std::uint32_t k) {
  const std::string half = "text-" + std::to_string(k) + "-long-enough-to-live-on-the-heap";
  return half + "|" + half;
}
bool wholeText(const std::string& text) {
  const auto bar = text.find('|');
  return bar != std::string::npos && text.substr(0, bar) == text.substr(bar + 1);
}
std::vector<std::uint32_t> numbersFor(std::uint32_t k) {
  std::vector<std::uint32_t> numbers(1 + k % 17);
  for (std::size_t i = 0; i < numbers.size(); ++i) numbers[i] = k + static_cast<std::uint32_t>(i);
  return numbers;
}
bool wholeNumbers(const std::vector<std::uint32_t>& numbers) {
  for (std::size_t i = 1; i < numbers.size(); ++i) {
    if (numbers[i] != numbers[0] + i) return false;
  }
  return !numbers.empty();
}

struct Payload {
  std::int32_t number;
};
struct Note {
  std::uint64_t stream;
  std::uint64_t sequence;
};

std::vector<RecoveredFile> filesFor(std::uint64_t stream, std::uint64_t sequence) {
  return {
      RecoveredFile("/recovered/stream/" + std::to_string(stream) + "/first-file-with-a-long-path", stream, true),
      RecoveredFile("/recovered/stream/" + std::to_string(stream) + "/second-file-with-a-long-path", sequence, false),
      RecoveredFile("/recovered/checksum-file-with-a-long-path", stream ^ sequence, true)};
}

bool checkNumberAndValueResult(std::int32_t n, std::int64_t v) { return ((n ^ v) & 1) == 0; }
bool checkNumberResult(std::int32_t n) { return n % 3 == 0; }
std::string composedText(std::int32_t n, const std::string& text, std::int32_t m) {
  return text + "#" + std::to_string(static_cast<std::int64_t>(n) + m);
}

// ---------------------------------------------------------------------------------------------
// Recording implementations: each checks that it runs on its active object's thread, one call at
// a time, with whole arguments, and records its release in the ledger.

class Recorded {
 public:
  explicit Recorded(const Tracked& home) : home_(home), serial_(ledger.created()) {}
  ~Recorded() { ledger.released(serial_, home_); }
  Recorded(const Recorded&) = delete;
  Recorded& operator=(const Recorded&) = delete;

 protected:
  // Held for the length of one operation.
  class Entry {
   public:
    explicit Entry(Recorded& self) : self_(self) {
      if (!self_.home_.ao->isCurrentThread()) faults.add("a call ran off its active object's thread");
      if (self_.busy_.exchange(true)) faults.add("two calls ran at the same time on one object");
    }
    ~Entry() { self_.busy_.store(false); }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    Recorded& self_;
  };
  static void expect(bool whole, const char* what) {
    if (!whole) faults.add(std::string("damaged argument in ") + what);
  }

 private:
  const Tracked& home_;
  const std::uint64_t serial_;
  std::atomic<bool> busy_{false};
};

// What the file managers hand back: an object that is passed around, never wrapped, not tracked.
class PlainFile final : public IFile {
 public:
  bool checkNumberAndValue(std::int32_t, std::int64_t) override { return true; }
  void applyNumberToFile(std::int32_t) override {}
};
std::shared_ptr<IFile> sentinelFile;  // made before the threads start

class File final : public IFile, Recorded {
 public:
  using Recorded::Recorded;
  bool checkNumberAndValue(std::int32_t n, std::int64_t v) override {
    Entry entry(*this);
    return checkNumberAndValueResult(n, v);
  }
  void applyNumberToFile(std::int32_t) override { Entry entry(*this); }
};

class Filemanager final : public IFilemanager, Recorded {
 public:
  Filemanager(const Tracked& home, std::string text) : Recorded(home), text_(std::move(text)) {}
  void applyText(const std::string& text) override {
    Entry entry(*this);
    expect(wholeText(text), "applyText");
  }
  std::shared_ptr<IFile> getFileByNumber(std::int32_t) override {
    Entry entry(*this);
    return sentinelFile;
  }
  std::shared_ptr<IFile> getFileByNumberAndValue(std::int32_t, std::int64_t) override {
    Entry entry(*this);
    return sentinelFile;
  }
  std::shared_ptr<IFile> getFileByNumberTextAndValue(std::int32_t, const std::string& text, std::int64_t) override {
    Entry entry(*this);
    return wholeText(text) ? sentinelFile : nullptr;
  }
  std::string getTextByNumberTextAndNumber(std::int32_t n, const std::string& text, std::int32_t m) override {
    Entry entry(*this);
    return composedText(n, text, m);
  }
  void applyNumber(std::int32_t) override { Entry entry(*this); }
  void applyOtherNumber(std::int32_t) override { Entry entry(*this); }
  void applyNumbers(const std::vector<std::uint32_t>& numbers) override {
    Entry entry(*this);
    expect(wholeNumbers(numbers), "applyNumbers");
  }
  std::string getText() override {
    Entry entry(*this);
    return text_;
  }
  void applyObject(std::shared_ptr<void> object) override {
    Entry entry(*this);
    expect(object != nullptr, "applyObject");
  }

 private:
  const std::string text_;
};

class Session final : public IFileRecoverySession, Recorded {
 public:
  using Recorded::Recorded;
  bool checkNumber(std::int32_t n) override {
    Entry entry(*this);
    return checkNumberResult(n);
  }
  void applyNumberAndObject(std::int32_t n, std::shared_ptr<void> object) override {
    Entry entry(*this);
    expect(object && static_cast<Payload*>(object.get())->number == n, "applyNumberAndObject");
  }
};

class ObjectListener final : public IFileRecoveryListener, Recorded {
 public:
  using Recorded::Recorded;
  void notifyObject(std::shared_ptr<void> object) override {
    Entry entry(*this);
    if (!object) {
      faults.add("notifyObject without its note");
      return;
    }
    const auto* note = static_cast<const Note*>(object.get());
    streams.delivered(note->stream, note->sequence);
  }
};

class FilesListener final : public IFilesRecoveredListener, Recorded {
 public:
  using Recorded::Recorded;
  void notifyRecoveredFiles(const std::vector<RecoveredFile>& files, bool finished, bool cancelled) override {
    Entry entry(*this);
    if (files.size() != 3) {
      faults.add("notifyRecoveredFiles with " + std::to_string(files.size()) + " files");
      return;
    }
    const std::uint64_t stream = files[0].sizeBytes();
    const std::uint64_t sequence = files[1].sizeBytes();
    expect(files == filesFor(stream, sequence), "notifyRecoveredFiles list");
    expect(finished == ((sequence & 1) != 0) && cancelled == (sequence % 3 == 0), "notifyRecoveredFiles flags");
    streams.delivered(stream, sequence);
  }
};

// ---------------------------------------------------------------------------------------------
// A cell: a broker record on two active objects (or one shared by both sides), a connection, one
// stub and one proxy per family. The cell keeps no implementation, only the wrappers.

enum Family { kFile, kFilemanager, kSession, kObjectListener, kFilesListener, kFamilies };
enum Path { kStub, kProxy };

InterfaceBroker plainBroker;  // the base broker: gives the wrapper a stub serves

struct Cell {
  std::uint64_t id = 0;
  Tracked* stubSide = nullptr;
  Tracked* proxySide = nullptr;  // the same as stubSide when both sides share one active object
  std::shared_ptr<InterfaceBrokers> brokers;
  std::shared_ptr<ConnectionHandler> connection;
  std::vector<std::shared_ptr<IStub>> stubs;
  std::vector<std::shared_ptr<IProxy>> proxies;
  std::string managerText;

  std::shared_ptr<IFile> file[2];
  std::shared_ptr<IFilemanager> filemanager[2];
  std::shared_ptr<IFileRecoverySession> session[2];
  std::shared_ptr<IFileRecoveryListener> objectListener[2];
  std::shared_ptr<IFilesRecoveredListener> filesListener[2];

  std::atomic<std::uint64_t> calls{0};

  bool mayRefuse() const { return stubSide->shutdownRequested.load() || proxySide->shutdownRequested.load(); }
};

std::atomic<int> nextObjectId{1};

std::shared_ptr<Cell> makeCell(std::uint64_t id, Tracked& stubSide, Tracked& proxySide) {
  auto cell = std::make_shared<Cell>();
  cell->id = id;
  cell->stubSide = &stubSide;
  cell->proxySide = &proxySide;
  cell->brokers = MakeActiveObjectInterfaceBrokers(stubSide.ao, proxySide.ao);
  cell->connection = std::make_shared<ConnectionHandler>();
  cell->managerText = "filemanager of cell " + std::to_string(id);
  auto& broker = *cell->brokers->broker;
  auto& c = *cell;

  int ids[kFamilies];
  for (int& i : ids) i = nextObjectId.fetch_add(1);
  c.stubs.push_back(
      broker.makeFileStub(nullptr, ids[kFile], c.connection, c.brokers, std::make_shared<File>(stubSide)));
  c.stubs.push_back(broker.makeFilemanagerStub(nullptr, ids[kFilemanager], c.connection, c.brokers,
                                               std::make_shared<Filemanager>(stubSide, c.managerText)));
  c.stubs.push_back(broker.makeFileRecoverySessionStub(nullptr, ids[kSession], c.connection, c.brokers,
                                                       std::make_shared<Session>(stubSide)));
  c.stubs.push_back(broker.makeFileRecoveryListenerStub(nullptr, ids[kObjectListener], c.connection, c.brokers,
                                                        std::make_shared<ObjectListener>(stubSide)));
  c.stubs.push_back(broker.makeFilesRecoveredListenerStub(nullptr, ids[kFilesListener], c.connection, c.brokers,
                                                          std::make_shared<FilesListener>(stubSide)));
  c.file[kStub] = plainBroker.getFileInstance(c.stubs[kFile]);
  c.filemanager[kStub] = plainBroker.getFilemanagerInstance(c.stubs[kFilemanager]);
  c.session[kStub] = plainBroker.getFileRecoverySessionInstance(c.stubs[kSession]);
  c.objectListener[kStub] = plainBroker.getFileRecoveryListenerInstance(c.stubs[kObjectListener]);
  c.filesListener[kStub] = plainBroker.getFilesRecoveredListenerInstance(c.stubs[kFilesListener]);

  c.proxies.push_back(broker.makeFileProxy(ids[kFile], c.connection, c.brokers));
  c.proxies.push_back(broker.makeFilemanagerProxy(ids[kFilemanager], c.connection, c.brokers));
  c.proxies.push_back(broker.makeFileRecoverySessionProxy(ids[kSession], c.connection, c.brokers));
  c.proxies.push_back(broker.makeFileRecoveryListenerProxy(ids[kObjectListener], c.connection, c.brokers));
  c.proxies.push_back(broker.makeFilesRecoveredListenerProxy(ids[kFilesListener], c.connection, c.brokers));
  c.file[kProxy] = std::dynamic_pointer_cast<IFile>(c.proxies[kFile]);
  c.filemanager[kProxy] = std::dynamic_pointer_cast<IFilemanager>(c.proxies[kFilemanager]);
  c.session[kProxy] = std::dynamic_pointer_cast<IFileRecoverySession>(c.proxies[kSession]);
  c.objectListener[kProxy] = std::dynamic_pointer_cast<IFileRecoveryListener>(c.proxies[kObjectListener]);
  c.filesListener[kProxy] = std::dynamic_pointer_cast<IFilesRecoveredListener>(c.proxies[kFilesListener]);
  return cell;
}

// ---------------------------------------------------------------------------------------------
// Figures.

struct Figures {
  std::atomic<std::uint64_t> syncCalls{0};
  std::atomic<std::uint64_t> rightResults{0};
  std::atomic<std::uint64_t> brokenPromises{0};
  std::atomic<std::uint64_t> refusedPosts{0};
  std::atomic<std::uint64_t> refusedNotifications{0};
  std::atomic<std::uint64_t> cellsMade{0};
  std::atomic<std::uint64_t> activeObjectsShutDown{0};
  std::atomic<std::uint64_t> shutdownsWithQueuedWork{0};
  std::atomic<std::uint64_t> queuedAtShutdown{0};
  std::atomic<std::uint64_t> recordsMadeAndDropped{0};
};
Figures figures;

// Runs `call`, which returns whether its result was right, and files its outcome: a wrong result
// is a fault; a broken promise or a refused post is allowed only when `mayRefuse` says so once the
// error is seen.
template <class Call, class MayRefuse>
void judge(const char* what, Call&& call, MayRefuse&& mayRefuse) {
  figures.syncCalls.fetch_add(1, std::memory_order_relaxed);
  try {
    if (call()) {
      figures.rightResults.fetch_add(1, std::memory_order_relaxed);
    } else {
      faults.add(std::string(what) + " returned a wrong result");
    }
    return;
  } catch (const std::future_error& e) {
    if (e.code() == std::future_errc::broken_promise && mayRefuse()) {
      figures.brokenPromises.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    faults.add(std::string(what) + " threw " + e.what());
  } catch (const std::runtime_error& e) {
    if (isRefusal(e.what()) && mayRefuse()) {
      figures.refusedPosts.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    faults.add(std::string(what) + " threw " + e.what());
  } catch (const std::exception& e) {
    faults.add(std::string(what) + " threw " + e.what());
  }
}

// One synchronous call of family `family` (File, Filemanager or Session) through `path`.
void syncCall(Cell& cell, int family, Path path, std::mt19937& rng) {
  const auto k = static_cast<std::uint32_t>(rng());
  const auto n = static_cast<std::int32_t>(k % 100000);
  const auto v = static_cast<std::int64_t>(rng());
  auto mayRefuse = [&cell] { return cell.mayRefuse(); };
  cell.calls.fetch_add(1, std::memory_order_relaxed);
  if (family == kFile) {
    IFile& file = *cell.file[path];
    if (k % 2 == 0) {
      judge(
          "checkNumberAndValue", [&] { return file.checkNumberAndValue(n, v) == checkNumberAndValueResult(n, v); },
          mayRefuse);
    } else {
      judge(
          "applyNumberToFile", [&] { return file.applyNumberToFile(n), true; }, mayRefuse);
    }
  } else if (family == kSession) {
    IFileRecoverySession& session = *cell.session[path];
    if (k % 2 == 0) {
      judge(
          "checkNumber", [&] { return session.checkNumber(n) == checkNumberResult(n); }, mayRefuse);
    } else {
      judge(
          "applyNumberAndObject",
          [&] {
            auto payload = std::make_shared<Payload>(Payload{n});
            session.applyNumberAndObject(n, payload);
            return payload.use_count() == 1;  // neither the wrapper nor the action kept it
          },
          mayRefuse);
    }
  } else {
    IFilemanager& fm = *cell.filemanager[path];
    const std::string text = textFor(k);
    switch (k % 10) {
      case 0:
        judge(
            "applyText", [&] { return fm.applyText(text), true; }, mayRefuse);
        break;
      case 1:
        judge(
            "getFileByNumber", [&] { return fm.getFileByNumber(n) == sentinelFile; }, mayRefuse);
        break;
      case 2:
        judge(
            "getFileByNumberAndValue", [&] { return fm.getFileByNumberAndValue(n, v) == sentinelFile; }, mayRefuse);
        break;
      case 3:
        judge(
            "getFileByNumberTextAndValue", [&] { return fm.getFileByNumberTextAndValue(n, text, v) == sentinelFile; },
            mayRefuse);
        break;
      case 4:
        judge(
            "getTextByNumberTextAndNumber",
            [&] { return fm.getTextByNumberTextAndNumber(n, text, n + 1) == composedText(n, text, n + 1); }, mayRefuse);
        break;
      case 5:
        judge(
            "applyNumber", [&] { return fm.applyNumber(n), true; }, mayRefuse);
        break;
      case 6:
        judge(
            "applyOtherNumber", [&] { return fm.applyOtherNumber(n), true; }, mayRefuse);
        break;
      case 7:
        judge(
            "applyNumbers",
            [&] {
              const auto numbers = numbersFor(k);
              fm.applyNumbers(numbers);
              return numbers == numbersFor(k);
            },
            mayRefuse);
        break;
      case 8:
        judge(
            "getText", [&] { return fm.getText() == cell.managerText; }, mayRefuse);
        break;
      default:
        judge(
            "applyObject",
            [&] {
              auto payload = std::make_shared<Payload>(Payload{n});
              fm.applyObject(payload);
              return payload.use_count() == 1;
            },
            mayRefuse);
        break;
    }
  }
}

// Posts notification `sequence` of `stream`; true when posted. A refusal is allowed only when the
// path may refuse.
bool notifyOnce(IFileRecoveryListener* objectListener, IFilesRecoveredListener* filesListener, std::uint64_t stream,
                std::uint64_t sequence, const std::function<bool()>& mayRefuse) {
  try {
    if (objectListener != nullptr) {
      objectListener->notifyObject(std::make_shared<Note>(Note{stream, sequence}));
    } else {
      const auto files = filesFor(stream, sequence);
      filesListener->notifyRecoveredFiles(files, (sequence & 1) != 0, sequence % 3 == 0);
    }
    return true;
  } catch (const std::runtime_error& e) {
    if (isRefusal(e.what()) && mayRefuse()) {
      figures.refusedNotifications.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    faults.add(std::string("a notification threw ") + e.what());
  } catch (const std::exception& e) {
    faults.add(std::string("a notification threw ") + e.what());
  }
  return false;
}

// Waits, bounded, until everything posted to `ao` before now has run. False when it did not.
bool drain(IActiveObject& ao) {
  auto ran = std::make_shared<Gate>();
  if (!ao.postFunction([ran] { ran->open(); })) return true;  // shut down: nothing more runs
  return ran->wait();
}

// ---------------------------------------------------------------------------------------------
// The run.

class StressRun {
 public:
  explicit StressRun(double seconds)
      : deadline_(Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds))),
        cap_(static_cast<std::uint64_t>(20000 * seconds)),
        cellBudget_(std::max<std::uint64_t>(1, static_cast<std::uint64_t>(500 * seconds))) {}

  bool stopping() const { return stop_.load(std::memory_order_relaxed) || Clock::now() >= deadline_; }
  // The most operations one caller or notifier makes (a churner makes a quarter of it).
  std::uint64_t cap() const { return cap_; }
  // The most cells the keeper makes and shuts down.
  std::uint64_t cellBudget() const { return cellBudget_; }

  // The cell a worker uses next: the long-lived one, or the churning one when there is one.
  std::shared_ptr<Cell> pick(std::mt19937& rng) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (churning_ && rng() % 2 == 0) return churning_;
    return steady_;
  }
  void setSteady(std::shared_ptr<Cell> cell) {
    std::lock_guard<std::mutex> lock(mutex_);
    steady_ = std::move(cell);
  }
  std::shared_ptr<Cell> steady() {
    std::lock_guard<std::mutex> lock(mutex_);
    return steady_;
  }
  void setChurning(std::shared_ptr<Cell> cell) {
    std::lock_guard<std::mutex> lock(mutex_);
    churning_ = std::move(cell);
  }

  // Starts `body` on a new worker thread.
  void spawn(std::function<void()> body) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++running_;
    }
    threads_.emplace_back([this, body = std::move(body)] {
      body();
      std::lock_guard<std::mutex> lock(mutex_);
      --running_;
      finished_.notify_all();
    });
  }

  // Waits until the deadline (or until every worker stopped early), tells the workers to stop and
  // joins them. A worker that does not stop within the bound is a hang: the run aborts.
  void finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait_until(lock, deadline_, [this] { return running_ == 0; });
    stop_.store(true);
    if (!finished_.wait_for(lock, std::chrono::seconds(40), [this] { return running_ == 0; })) {
      std::fprintf(stderr, "hang: %d worker threads did not stop\n%s", running_, faults.samples().c_str());
      std::abort();
    }
    lock.unlock();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  const Clock::time_point deadline_;
  const std::uint64_t cap_;
  const std::uint64_t cellBudget_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable finished_;
  int running_ = 0;                 // guarded by mutex_
  std::shared_ptr<Cell> steady_;    // guarded by mutex_
  std::shared_ptr<Cell> churning_;  // guarded by mutex_
  std::vector<std::thread> threads_;
};

// Calls synchronous operations of both paths on whichever cell it picks.
void caller(StressRun& run, unsigned seed) {
  std::mt19937 rng(seed);
  for (std::uint64_t i = 0; i < run.cap() && !run.stopping(); ++i) {
    auto cell = run.pick(rng);
    const int families[] = {kFile, kFilemanager, kSession};
    syncCall(*cell, families[rng() % 3], rng() % 2 ? kProxy : kStub, rng);
  }
}

// Posts numbered notifications of both listener families through both paths, one stream per
// target it notifies.
void notifier(StressRun& run, unsigned seed) {
  std::mt19937 rng(seed);
  struct Target {
    std::uint64_t stream;
    std::uint64_t next = 1;
  };
  std::map<std::tuple<std::uint64_t, int, int>, Target> targets;
  for (std::uint64_t i = 0; i < run.cap() && !run.stopping(); ++i) {
    auto cell = run.pick(rng);
    const int family = rng() % 2 ? kObjectListener : kFilesListener;
    const Path path = rng() % 2 ? kProxy : kStub;
    auto key = std::make_tuple(cell->id, family, static_cast<int>(path));
    auto found = targets.find(key);
    if (found == targets.end()) {
      const Tracked* second = path == kProxy ? cell->proxySide : nullptr;
      found = targets.emplace(key, Target{streams.open(cell->stubSide, second)}).first;
    }
    Target& target = found->second;
    const bool posted = notifyOnce(family == kObjectListener ? cell->objectListener[path].get() : nullptr,
                                   family == kFilesListener ? cell->filesListener[path].get() : nullptr, target.stream,
                                   target.next, [&cell] { return cell->mayRefuse(); });
    if (posted) {
      ++streams.at(target.stream).posted;
      ++target.next;
    }
  }
}

// Makes and drops broker records, connections, stubs, proxies and implementations on the
// long-lived active objects, using each once; records are sometimes dropped before the wrappers.
void churner(StressRun& run, unsigned seed) {
  std::mt19937 rng(seed);
  auto steady = run.steady();
  Tracked& stubSide = *steady->stubSide;
  Tracked& proxySide = *steady->proxySide;
  const std::uint64_t objectStream = streams.open(&stubSide, nullptr);
  const std::uint64_t filesStream = streams.open(&stubSide, nullptr);
  std::uint64_t nextObject = 1, nextFiles = 1;
  auto never = [] { return false; };

  for (std::uint64_t i = 0; i < run.cap() / 4 && !run.stopping(); ++i) {
    auto brokers = MakeActiveObjectInterfaceBrokers(stubSide.ao, proxySide.ao);
    auto connection = std::make_shared<ConnectionHandler>();
    auto& broker = *brokers->broker;
    const int id = nextObjectId.fetch_add(1);
    const int family = static_cast<int>(rng() % kFamilies);
    const bool dropRecordEarly = rng() % 2 == 0;
    std::shared_ptr<IStub> stub;
    std::shared_ptr<IProxy> proxy;
    const void* made = nullptr;
    const void* unwrapped = nullptr;
    switch (family) {
      case kFile: {
        auto object = std::make_shared<File>(stubSide);
        made = object.get();
        stub = broker.makeFileStub(nullptr, id, connection, brokers, std::move(object));
        unwrapped = broker.getFileInstance(stub).get();
        proxy = broker.makeFileProxy(id, connection, brokers);
        if (dropRecordEarly) brokers.reset();
        auto file = std::dynamic_pointer_cast<IFile>(proxy);
        judge(
            "checkNumberAndValue (new proxy)", [&] { return file->checkNumberAndValue(2, 4); }, never);
        break;
      }
      case kFilemanager: {
        auto object = std::make_shared<Filemanager>(stubSide, "churned");
        made = object.get();
        stub = broker.makeFilemanagerStub(nullptr, id, connection, brokers, std::move(object));
        unwrapped = broker.getFilemanagerInstance(stub).get();
        proxy = broker.makeFilemanagerProxy(id, connection, brokers);
        if (dropRecordEarly) brokers.reset();
        auto fm = std::dynamic_pointer_cast<IFilemanager>(proxy);
        judge(
            "getText (new proxy)", [&] { return fm->getText() == "churned"; }, never);
        break;
      }
      case kSession: {
        auto object = std::make_shared<Session>(stubSide);
        made = object.get();
        stub = broker.makeFileRecoverySessionStub(nullptr, id, connection, brokers, std::move(object));
        unwrapped = broker.getFileRecoverySessionInstance(stub).get();
        proxy = broker.makeFileRecoverySessionProxy(id, connection, brokers);
        if (dropRecordEarly) brokers.reset();
        auto session = std::dynamic_pointer_cast<IFileRecoverySession>(proxy);
        judge(
            "checkNumber (new proxy)", [&] { return session->checkNumber(9); }, never);
        break;
      }
      case kObjectListener: {
        // Notifies through the stub side and drops everything at once: the notification is still
        // delivered, and the listener released after it, on its thread.
        auto object = std::make_shared<ObjectListener>(stubSide);
        made = object.get();
        stub = broker.makeFileRecoveryListenerStub(nullptr, id, connection, brokers, std::move(object));
        unwrapped = broker.getFileRecoveryListenerInstance(stub).get();
        proxy = broker.makeFileRecoveryListenerProxy(id, connection, brokers);
        if (dropRecordEarly) brokers.reset();
        if (notifyOnce(plainBroker.getFileRecoveryListenerInstance(stub).get(), nullptr, objectStream, nextObject,
                       never)) {
          ++streams.at(objectStream).posted;
          ++nextObject;
        }
        break;
      }
      default: {
        auto object = std::make_shared<FilesListener>(stubSide);
        made = object.get();
        stub = broker.makeFilesRecoveredListenerStub(nullptr, id, connection, brokers, std::move(object));
        unwrapped = broker.getFilesRecoveredListenerInstance(stub).get();
        proxy = broker.makeFilesRecoveredListenerProxy(id, connection, brokers);
        if (dropRecordEarly) brokers.reset();
        if (notifyOnce(nullptr, plainBroker.getFilesRecoveredListenerInstance(stub).get(), filesStream, nextFiles,
                       never)) {
          ++streams.at(filesStream).posted;
          ++nextFiles;
        }
        break;
      }
    }
    if (unwrapped != made) faults.add("get-instance did not return the implementation given to make-stub");
    if (!proxy) faults.add("make-proxy returned an empty proxy");
    proxy.reset();
    connection->unregisterStub(id);
    stub.reset();
    connection.reset();
    brokers.reset();
    figures.recordsMadeAndDropped.fetch_add(1, std::memory_order_relaxed);
  }
}

// Makes cells on fresh active objects (a third of them with one active object for both sides),
// lets the workers use them, then shuts their active objects down with work still queued, while
// the workers go on calling.
void cellKeeper(StressRun& run, unsigned seed) {
  std::mt19937 rng(seed);
  for (std::uint64_t generation = 1; generation <= run.cellBudget() && !run.stopping(); ++generation) {
    const std::string name = "cell " + std::to_string(generation);
    Tracked& stubSide = registry.make(name + " stub");
    Tracked& proxySide = generation % 3 == 0 ? stubSide : registry.make(name + " proxy");
    auto cell = makeCell(generation + 1, stubSide, proxySide);
    figures.cellsMade.fetch_add(1, std::memory_order_relaxed);
    const std::uint64_t stream = streams.open(&stubSide, nullptr);
    run.setChurning(cell);

    // Let the workers use it for a while: until they made a number of calls on it.
    const std::uint64_t target = 50 + rng() % 200;
    while (cell->calls.load() < target && !run.stopping()) std::this_thread::yield();

    // Queue notifications right before the shut-down, so there is work left to settle.
    std::uint64_t sequence = 1;
    for (int i = 0; i < 64; ++i) {
      if (notifyOnce(cell->objectListener[kStub].get(), nullptr, stream, sequence, [] { return false; })) {
        ++streams.at(stream).posted;
        ++sequence;
      }
    }
    const std::size_t queued = stubSide.ao->queuedItems() + (&proxySide != &stubSide ? proxySide.ao->queuedItems() : 0);
    stubSide.shutdownRequested.store(true);
    proxySide.shutdownRequested.store(true);
    if (queued > 0) {
      figures.shutdownsWithQueuedWork.fetch_add(1, std::memory_order_relaxed);
      figures.queuedAtShutdown.fetch_add(queued, std::memory_order_relaxed);
    }
    if (rng() % 2 == 0) {
      stubSide.ao->shutdown();
      proxySide.ao->shutdown();
    } else {
      proxySide.ao->shutdown();
      stubSide.ao->shutdown();
    }
    figures.activeObjectsShutDown.fetch_add(&proxySide != &stubSide ? 2 : 1, std::memory_order_relaxed);
    // Workers may still call on the dead cell for a moment (and get refusals); then it goes.
    const std::uint64_t after = cell->calls.load() + 20;
    while (cell->calls.load() < after && !run.stopping()) std::this_thread::yield();
    run.setChurning(nullptr);
  }
}

// Every operation of every family of the family list (tests/wrappers/Families.h), through a fresh
// stub and proxy on the long-lived active objects around the family's recording fake: each call
// must run on the stub active object's thread, and the fake must be released there.
std::atomic<std::uint64_t> listedOperationCalls{0};

template <class F>
void everyOperationOf(Tracked& stubSide, Tracked& proxySide) {
  namespace families = qel::testing::families;
  auto brokers = MakeActiveObjectInterfaceBrokers(stubSide.ao, proxySide.ao);
  auto connection = std::make_shared<ConnectionHandler>();
  auto fake = std::make_shared<typename F::Fake>();
  fake->watch(stubSide.ao, proxySide.ao);
  const auto destruction = fake->destruction();
  const int id = nextObjectId.fetch_add(1);
  auto stub = F::makeStub(*brokers->broker, id, connection, brokers, fake);
  auto served = F::baseGetInstance(*brokers->broker, stub);
  auto proxy =
      std::dynamic_pointer_cast<typename F::Interface>(F::makeProxy(*brokers->broker, id, connection, brokers));
  if (!served || !proxy) {
    faults.add(std::string(F::kName) + ": no stub-side or proxy-side wrapper");
    return;
  }
  const families::Arguments arguments;
  families::handBack<F>(arguments, *fake);
  std::size_t made = 0;
  for (const auto& operation : families::operationsOf<F>()) {
    for (auto* target : {served.get(), proxy.get()}) {
      try {
        operation.call(*target, arguments);
        ++made;
      } catch (const std::exception& e) {
        faults.add(std::string(F::kName) + "::" + operation.name + " threw " + e.what());
      }
    }
  }
  listedOperationCalls.fetch_add(made, std::memory_order_relaxed);
  if (!qel::testing::waitUntil([&] { return fake->finishedCount() == made; })) {
    faults.add(std::string(F::kName) + ": a notification was never delivered");
  }
  for (const auto& call : fake->calls()) {
    if (!call.onOwnActiveObject || call.onOtherActiveObject) {
      faults.add(std::string(F::kName) + "::" + call.operation + " ran off the stub active object's thread");
    }
  }
  fake.reset();
  proxy.reset();
  served.reset();
  connection->unregisterStub(id);
  stub.reset();
  connection.reset();
  brokers.reset();
  if (!qel::testing::waitUntil([&] { return destruction().happened; })) {
    faults.add(std::string(F::kName) + ": the fake was never released");
  } else if (!destruction().onOwnActiveObject) {
    faults.add(std::string(F::kName) + ": the fake was released off the stub active object's thread");
  }
}

void everyOperation(StressRun& run) {
  auto steady = run.steady();
  for (std::uint64_t i = 0; i < run.cap() / 20 && !run.stopping(); ++i) {
    qel::testing::families::forEachFamily([&](auto* family) {
      everyOperationOf<std::remove_pointer_t<decltype(family)>>(*steady->stubSide, *steady->proxySide);
    });
  }
}

TEST(Stress, CallsNotificationsAndReleasesSurviveLoadAndShutdown) {
  const double seconds = stressSeconds();
  sentinelFile = std::make_shared<PlainFile>();
  Tracked& steadyStub = registry.make("steady stub");
  Tracked& steadyProxy = registry.make("steady proxy");
  const auto started = Clock::now();
  std::uint64_t cellBudget = 0;
  std::uint64_t recordBudget = 0;
  {
    StressRun run(seconds);
    cellBudget = run.cellBudget();
    run.setSteady(makeCell(1, steadyStub, steadyProxy));
    unsigned seed = 20261223;
    const int callers = 6, notifiers = 2, churners = 2;
    recordBudget = churners * (run.cap() / 4);
    for (int i = 0; i < callers; ++i) run.spawn([&run, s = seed++] { caller(run, s); });
    for (int i = 0; i < notifiers; ++i) run.spawn([&run, s = seed++] { notifier(run, s); });
    for (int i = 0; i < churners; ++i) run.spawn([&run, s = seed++] { churner(run, s); });
    run.spawn([&run, s = seed++] { cellKeeper(run, s); });
    run.spawn([&run] { everyOperation(run); });
    run.finish();

    // Everything posted to the long-lived active objects is delivered: drain the proxy side, whose
    // items post on to the stub side, then the stub side.
    EXPECT_TRUE(drain(*steadyProxy.ao)) << "the steady proxy active object did not drain: hang";
    EXPECT_TRUE(drain(*steadyStub.ao)) << "the steady stub active object did not drain: hang";
    run.setSteady(nullptr);  // the wrappers go; their release functions are queued
  }
  const auto notified = streams.settle();

  // Shutting the long-lived active objects down runs the queued release functions on their threads.
  steadyStub.shutdownRequested.store(true);
  steadyProxy.shutdownRequested.store(true);
  const std::uint64_t offThreadBefore = ledger.afterShutdown();
  steadyProxy.ao->shutdown();
  steadyStub.ao->shutdown();
  EXPECT_EQ(ledger.afterShutdown(), offThreadBefore) << "the steady active objects' releases ran off their threads";
  sentinelFile.reset();

  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  const std::uint64_t released = ledger.onThread() + ledger.afterShutdown() + ledger.wrongThread();
  std::printf(
      "\n---- reliability stress figures (%.1f s asked, %.1f s taken, 12 worker threads) ----\n"
      "calls made                                   %llu\n"
      "  returned their right result                %llu\n"
      "  broken promise, active object shut down    %llu\n"
      "  post refused, active object shut down      %llu\n"
      "notifications posted                         %llu\n"
      "notifications delivered                      %llu\n"
      "  lost to a shut-down (queued, then dropped) %llu\n"
      "  refused at the post after shut-down        %llu\n"
      "objects made                                 %llu\n"
      "objects released                             %llu\n"
      "  on their active object's thread            %llu\n"
      "  on the destroying thread after shut-down   %llu\n"
      "  off their thread while it ran (a fault)    %llu\n"
      "objects still alive                          %zu\n"
      "broker records made and dropped              %llu (budget %llu)\n"
      "cells made on fresh active objects           %llu (budget %llu)\n"
      "active objects shut down during the run      %llu (%.0f per second)\n"
      "  of them with work queued                   %llu (%llu items queued)\n"
      "items that threw on an active object         %zu (broken promise or refusal after shut-down)\n"
      "faults                                       %zu\n"
      "--------------------------------------------------------------------------------------\n",
      seconds, elapsed, static_cast<unsigned long long>(figures.syncCalls.load()),
      static_cast<unsigned long long>(figures.rightResults.load()),
      static_cast<unsigned long long>(figures.brokenPromises.load()),
      static_cast<unsigned long long>(figures.refusedPosts.load()), static_cast<unsigned long long>(notified[0]),
      static_cast<unsigned long long>(notified[1]), static_cast<unsigned long long>(notified[2]),
      static_cast<unsigned long long>(figures.refusedNotifications.load()),
      static_cast<unsigned long long>(ledger.made()), static_cast<unsigned long long>(released),
      static_cast<unsigned long long>(ledger.onThread()), static_cast<unsigned long long>(ledger.afterShutdown()),
      static_cast<unsigned long long>(ledger.wrongThread()), ledger.live(),
      static_cast<unsigned long long>(figures.recordsMadeAndDropped.load()),
      static_cast<unsigned long long>(recordBudget), static_cast<unsigned long long>(figures.cellsMade.load()),
      static_cast<unsigned long long>(cellBudget),
      static_cast<unsigned long long>(figures.activeObjectsShutDown.load()),
      static_cast<double>(figures.activeObjectsShutDown.load()) / elapsed,
      static_cast<unsigned long long>(figures.shutdownsWithQueuedWork.load()),
      static_cast<unsigned long long>(figures.queuedAtShutdown.load()), aoErrors.expected.load(), faults.count());
  std::fflush(stdout);

  EXPECT_EQ(ledger.wrongThread(), 0u) << "objects released off their active object's thread while it ran";
  EXPECT_EQ(faults.count(), 0u) << faults.samples();
  EXPECT_EQ(ledger.live(), 0u) << "objects were never released";
  EXPECT_EQ(released, ledger.made()) << "every object made is released exactly once";
  EXPECT_GT(figures.syncCalls.load(), 0u);
  EXPECT_GT(listedOperationCalls.load(), 0u);
  EXPECT_GT(notified[1], 0u);
  registry.clear();
}

}  // namespace
