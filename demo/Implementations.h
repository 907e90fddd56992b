// The demo host's local implementations of the interfaces. Each prints what it was asked
// and on which thread, and checks that it runs where the host expects it to.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "demo/Console.h"
#include "external/IFile.h"
#include "external/IFileRecoveryListener.h"
#include "external/IFileRecoverySession.h"
#include "external/IFilemanager.h"
#include "external/IFilesRecoveredListener.h"

namespace demo {

using namespace qel::iface::filemanageri;

// Counts the implementations alive, so the host can show that shutting down released them all.
class Counted {
 public:
  Counted() { alive().fetch_add(1); }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  ~Counted() { alive().fetch_sub(1); }
  static std::atomic<int>& alive() {
    static std::atomic<int> count{0};
    return count;
  }
};

// Every call must come in on the thread named `expected` (any thread when it is empty).
inline void expectThread(const std::string& expected, const std::string& what) {
  if (!expected.empty()) check(threadName() == expected, what + " ran on " + threadName() + ", not on " + expected);
}

// A file with an id. checkNumberAndValue is true when value is number times the id;
// applyNumberToFile keeps the number. It keeps plain fields without a lock: when served through
// the broker, it is only ever called on its active object's thread, one call at a time.
class DemoFile final : public IFile, Counted {
 public:
  // `expected`: the thread every call must run on (empty: any). `destroyed`, when given, is opened
  // by the destructor, which then also says where it runs.
  DemoFile(int id, std::string expected, Latch* destroyed = nullptr)
      : id_(id), expected_(std::move(expected)), destroyed_(destroyed) {}

  ~DemoFile() override {
    if (destroyed_ == nullptr) return;
    say("file ", id_, " destroyed here");
    expectThread(expected_, "the release of file " + std::to_string(id_));
    destroyed_->open();
  }

  bool checkNumberAndValue(std::int32_t number, std::int64_t value) override {
    note("checkNumberAndValue");
    const bool result = value == std::int64_t{number} * id_;
    ++calls_;
    say("file ", id_, ": checkNumberAndValue(", number, ", ", value, ") -> ", result ? "true" : "false");
    return result;
  }

  void applyNumberToFile(std::int32_t number) override {
    note("applyNumberToFile");
    lastNumber_ = number;
    ++calls_;
    say("file ", id_, ": applyNumberToFile(", lastNumber_, ")");
  }

  // May be called from any thread; for the host's checks after a call has returned.
  std::string lastThread() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastThread_;
  }
  // Read only after the calls have returned (their results carry the ordering).
  int calls() const { return calls_; }

 private:
  void note(const char* operation) {
    expectThread(expected_, "file " + std::to_string(id_) + " " + operation);
    std::lock_guard<std::mutex> lock(mutex_);
    lastThread_ = threadName();
  }

  const int id_;
  const std::string expected_;
  Latch* const destroyed_;
  std::int32_t lastNumber_ = 0;  // touched by one thread at a time, see the class comment
  int calls_ = 0;                // likewise
  mutable std::mutex mutex_;
  std::string lastThread_;  // guarded by mutex_
};

// The file manager: keeps a text and hands out files by number.
class DemoFilemanager final : public IFilemanager, Counted {
 public:
  explicit DemoFilemanager(std::string expected) : expected_(std::move(expected)) {}

  void applyText(const std::string& text) override {
    enter("applyText");
    text_ = text;
    say("file manager: applyText(\"", text, "\")");
  }
  std::shared_ptr<IFile> getFileByNumber(std::int32_t number) override {
    enter("getFileByNumber");
    say("file manager: getFileByNumber(", number, ") -> a new file ", number);
    return std::make_shared<DemoFile>(number, "");
  }
  std::shared_ptr<IFile> getFileByNumberAndValue(std::int32_t number, std::int64_t value) override {
    enter("getFileByNumberAndValue");
    say("file manager: getFileByNumberAndValue(", number, ", ", value, ") -> a new file ", number);
    return std::make_shared<DemoFile>(number, "");
  }
  std::shared_ptr<IFile> getFileByNumberTextAndValue(std::int32_t number, const std::string& text,
                                                     std::int64_t value) override {
    enter("getFileByNumberTextAndValue");
    say("file manager: getFileByNumberTextAndValue(", number, ", \"", text, "\", ", value, ") -> a new file ", number);
    return std::make_shared<DemoFile>(number, "");
  }
  std::string getTextByNumberTextAndNumber(std::int32_t number, const std::string& text,
                                           std::int32_t otherNumber) override {
    enter("getTextByNumberTextAndNumber");
    std::string result = text_ + "/" + std::to_string(number) + "/" + text + "/" + std::to_string(otherNumber);
    say("file manager: getTextByNumberTextAndNumber(", number, ", \"", text, "\", ", otherNumber, ") -> \"", result,
        "\"");
    return result;
  }
  void applyNumber(std::int32_t number) override {
    enter("applyNumber");
    say("file manager: applyNumber(", number, ")");
  }
  void applyOtherNumber(std::int32_t number) override {
    enter("applyOtherNumber");
    say("file manager: applyOtherNumber(", number, ")");
  }
  void applyNumbers(const std::vector<std::uint32_t>& numbers) override {
    enter("applyNumbers");
    std::uint64_t sum = 0;
    for (std::uint32_t number : numbers) sum += number;
    say("file manager: applyNumbers(", numbers.size(), " numbers, sum ", sum, ")");
  }
  std::string getText() override {
    enter("getText");
    say("file manager: getText() -> \"", text_, "\"");
    return text_;
  }
  void applyObject(std::shared_ptr<void> object) override {
    enter("applyObject");
    say("file manager: applyObject(\"", *static_cast<const std::string*>(object.get()), "\")");
  }

 private:
  void enter(const char* operation) { expectThread(expected_, std::string("file manager ") + operation); }

  const std::string expected_;
  std::string text_;  // touched only on the stub active object's thread
};

// A recovery session: knows which file numbers it can recover.
class DemoRecoverySession final : public IFileRecoverySession, Counted {
 public:
  explicit DemoRecoverySession(std::string expected) : expected_(std::move(expected)) {}

  bool checkNumber(std::int32_t number) override {
    expectThread(expected_, "recovery session checkNumber");
    const bool recoverable = number > 0 && number < 100;
    say("recovery session: checkNumber(", number, ") -> ", recoverable ? "true" : "false");
    return recoverable;
  }
  void applyNumberAndObject(std::int32_t number, std::shared_ptr<void> object) override {
    expectThread(expected_, "recovery session applyNumberAndObject");
    say("recovery session: applyNumberAndObject(", number, ", \"", *static_cast<const std::string*>(object.get()),
        "\")");
  }

 private:
  const std::string expected_;
};

// Both listeners block on `mayRun` before they do anything: the notifier opens it only after its
// notification call has returned, so a listener that finishes proves the notifier did not wait.
// `done` tells the host the listener has finished.
class DemoRecoveryListener final : public IFileRecoveryListener, Counted {
 public:
  DemoRecoveryListener(std::string expected, Latch& mayRun, Latch& done)
      : expected_(std::move(expected)), mayRun_(mayRun), done_(done) {}

  void notifyObject(std::shared_ptr<void> object) override {
    expectThread(expected_, "recovery listener notifyObject");
    if (check(mayRun_.wait(), "the notifier of notifyObject waited for the listener")) {
      say("recovery listener: notifyObject(\"", *static_cast<const std::string*>(object.get()),
          "\"), running after the notifier's call had returned");
    }
    done_.open();
  }

 private:
  const std::string expected_;
  Latch& mayRun_;
  Latch& done_;
};

class DemoFilesRecoveredListener final : public IFilesRecoveredListener, Counted {
 public:
  DemoFilesRecoveredListener(std::string expected, Latch& mayRun, Latch& done)
      : expected_(std::move(expected)), mayRun_(mayRun), done_(done) {}

  void notifyRecoveredFiles(const std::vector<RecoveredFile>& files, bool finished, bool cancelled) override {
    expectThread(expected_, "files-recovered listener notifyRecoveredFiles");
    if (check(mayRun_.wait(), "the notifier of notifyRecoveredFiles waited for the listener")) {
      say("files-recovered listener: notifyRecoveredFiles(", files.size(), " files, finished ",
          finished ? "true" : "false", ", cancelled ", cancelled ? "true" : "false",
          "), running after the notifier's call had returned and its list was gone");
      for (const RecoveredFile& file : files) {
        say("files-recovered listener:   ", file.path(), ", ", file.sizeBytes(), " bytes, ",
            file.complete() ? "complete" : "partial");
      }
    }
    done_.open();
  }

 private:
  const std::string expected_;
  Latch& mayRun_;
  Latch& done_;
};

}  // namespace demo
