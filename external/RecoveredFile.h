// What a file manager reports of one recovered file.
#pragma once

#include <cstdint>
#include <string>

#include "Visibility.h"

namespace qel::iface::filemanageri {

// A value: the path a file was recovered to, its size and whether it came back whole.
// Copying copies the path (and so may throw std::bad_alloc).
class QEL_INTERFACE RecoveredFile {
 public:
  RecoveredFile(std::string path, std::uint64_t sizeBytes, bool complete);
  RecoveredFile(const RecoveredFile& other);
  RecoveredFile& operator=(const RecoveredFile& other);
  ~RecoveredFile();

  const std::string& path() const { return path_; }
  std::uint64_t sizeBytes() const { return sizeBytes_; }
  bool complete() const { return complete_; }

  friend bool operator==(const RecoveredFile& a, const RecoveredFile& b) {
    return a.path_ == b.path_ && a.sizeBytes_ == b.sizeBytes_ && a.complete_ == b.complete_;
  }
  friend bool operator!=(const RecoveredFile& a, const RecoveredFile& b) { return !(a == b); }

 private:
  std::string path_;
  std::uint64_t sizeBytes_;
  bool complete_;
};

}  // namespace qel::iface::filemanageri
