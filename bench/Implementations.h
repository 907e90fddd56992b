// Local implementations the benchmarks call, compiled apart so no call to them is devirtualised.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "external/IFile.h"
#include "external/IFileRecoveryListener.h"
#include "external/IFilemanager.h"
#include "external/IFilesRecoveredListener.h"

namespace qel::bench {

using iface::filemanageri::IFile;
using iface::filemanageri::IFilemanager;
using iface::filemanageri::IFileRecoveryListener;
using iface::filemanageri::IFilesRecoveredListener;
using iface::filemanageri::RecoveredFile;

// The arguments every checkNumberAndValue case passes, the same in every benchmark binary.
constexpr std::int32_t kNumber = 7;
constexpr std::int64_t kValue = 1 << 20;

// Makes an IFile whose checkNumberAndValue does a little arithmetic and nothing else.
std::shared_ptr<IFile> makeFile();

// Makes an IFile whose operations call the same operations of `next`: served on active object X
// with `next` a wrapper bound for Y, each call makes a synchronous call from X's thread into Y.
std::shared_ptr<IFile> makeForwardingFile(std::shared_ptr<IFile> next);

// Makes an IFilemanager whose getText returns a fresh copy of a text of `textBytes` bytes.
std::shared_ptr<IFilemanager> makeFilemanager(std::size_t textBytes);

// Counts what a listener was told. Any thread may read the counts while the listener runs.
struct Deliveries {
  std::atomic<std::uint64_t> count{0};
  // Spins (yielding) until at least `target` notifications arrived.
  void waitFor(std::uint64_t target) const;
};

// Makes listeners that count each notification into `deliveries`.
std::shared_ptr<IFileRecoveryListener> makeRecoveryListener(Deliveries& deliveries);
std::shared_ptr<IFilesRecoveredListener> makeFilesRecoveredListener(Deliveries& deliveries);

// A list of `count` recovered files with paths longer than any short-string buffer.
std::vector<RecoveredFile> makeRecoveredFiles(std::size_t count);

}  // namespace qel::bench
