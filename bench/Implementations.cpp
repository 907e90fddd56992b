#include "bench/Implementations.h"

#include <thread>
#include <utility>

namespace qel::bench {
namespace {

class File final : public IFile {
 public:
  bool checkNumberAndValue(std::int32_t number, std::int64_t value) override {
    // A plain, unsynchronised member, so calls on one object must not overlap.
    calls += 1;
    // The sum is taken in 64 bits. With number 7 and value 1048576 a fresh object answers true
    // until its counter reaches 1048583.
    return number + value > calls;
  }
  void applyNumberToFile(std::int32_t number) override { calls += number; }

 private:
  std::int64_t calls = 0;
};

// Goes on through `next` (a wrapper that runs the call on another active object).
class ForwardingFile final : public IFile {
 public:
  // Shares ownership, so the target lives at least as long as this object. It must not be null, as
  // the calls use it unchecked.
  explicit ForwardingFile(std::shared_ptr<IFile> onward) : next(std::move(onward)) {}
  bool checkNumberAndValue(std::int32_t number, std::int64_t value) override {
    return next->checkNumberAndValue(number, value);
  }
  void applyNumberToFile(std::int32_t number) override { next->applyNumberToFile(number); }

 private:
  std::shared_ptr<IFile> next;
};

class Filemanager final : public IFilemanager {
 public:
  explicit Filemanager(std::size_t textBytes) : text(textBytes, 'x') {}
  // Also changes what getText returns from then on, including its length.
  void applyText(const std::string& value) override { text = value; }
  std::shared_ptr<IFile> getFileByNumber(std::int32_t) override { return nullptr; }
  std::shared_ptr<IFile> getFileByNumberAndValue(std::int32_t, std::int64_t) override { return nullptr; }
  std::shared_ptr<IFile> getFileByNumberTextAndValue(std::int32_t, const std::string&, std::int64_t) override {
    return nullptr;
  }
  std::string getTextByNumberTextAndNumber(std::int32_t, const std::string& value, std::int32_t) override {
    return value;
  }
  void applyNumber(std::int32_t) override {}
  void applyOtherNumber(std::int32_t) override {}
  void applyNumbers(const std::vector<std::uint32_t>&) override {}
  // Returned by value, so each call pays for copying the whole text.
  std::string getText() override { return text; }
  void applyObject(std::shared_ptr<void>) override {}

 private:
  std::string text;
};

class RecoveryListener final : public IFileRecoveryListener {
 public:
  // Keeps only a reference: the counter must outlive the listener.
  explicit RecoveryListener(Deliveries& deliveries) : deliveries(deliveries) {}
  // The release pairs with the acquire in waitFor, so a waiter that sees the count also sees what
  // this thread wrote before it.
  void notifyObject(std::shared_ptr<void>) override { deliveries.count.fetch_add(1, std::memory_order_release); }

 private:
  Deliveries& deliveries;
};

class FilesRecoveredListener final : public IFilesRecoveredListener {
 public:
  explicit FilesRecoveredListener(Deliveries& deliveries) : deliveries(deliveries) {}
  void notifyRecoveredFiles(const std::vector<RecoveredFile>& files, bool, bool) override {
    // Adds one per non-empty list, not one per file: a list of 500 counts once, and an empty list
    // leaves a waiter waiting.
    if (!files.empty()) deliveries.count.fetch_add(1, std::memory_order_release);
  }

 private:
  Deliveries& deliveries;
};

}  // namespace

// The target is a running total, since the count is not reset here: with 1000 already counted,
// waiting for 24 more means passing 1024. There is no timeout.
void Deliveries::waitFor(std::uint64_t target) const {
  while (count.load(std::memory_order_acquire) < target) std::this_thread::yield();
}

std::shared_ptr<IFile> makeFile() { return std::make_shared<File>(); }
std::shared_ptr<IFile> makeForwardingFile(std::shared_ptr<IFile> next) {
  return std::make_shared<ForwardingFile>(std::move(next));
}
std::shared_ptr<IFilemanager> makeFilemanager(std::size_t textBytes) {
  return std::make_shared<Filemanager>(textBytes);
}
std::shared_ptr<IFileRecoveryListener> makeRecoveryListener(Deliveries& deliveries) {
  return std::make_shared<RecoveryListener>(deliveries);
}
std::shared_ptr<IFilesRecoveredListener> makeFilesRecoveredListener(Deliveries& deliveries) {
  return std::make_shared<FilesRecoveredListener>(deliveries);
}

std::vector<RecoveredFile> makeRecoveredFiles(std::size_t count) {
  std::vector<RecoveredFile> files;
  files.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The same count gives the same list. Index 3 gives "/recovered/volume-0/files/3.dat", 12288
    // and true; the flag is false at 0, 7, 14 and so on.
    files.emplace_back("/recovered/volume-0/files/" + std::to_string(i) + ".dat", 4096 * i, i % 7 != 0);
  }
  return files;
}

}  // namespace qel::bench
