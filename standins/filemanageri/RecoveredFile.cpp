/*
 * Defines the member-wise construction, copying and destruction of the recovered-file value.
 */
#include "external/RecoveredFile.h"

#include <utility>

namespace qel::iface::filemanageri {

RecoveredFile::RecoveredFile(std::string path, std::uint64_t sizeBytes, bool complete)
    : path_(std::move(path)), sizeBytes_(sizeBytes), complete_(complete) {}

// Declaring the copies leaves the class without moves, so std::move on a RecoveredFile still
// copies the path.
RecoveredFile::RecoveredFile(const RecoveredFile& other) = default;

RecoveredFile& RecoveredFile::operator=(const RecoveredFile& other) = default;

RecoveredFile::~RecoveredFile() = default;

}  // namespace qel::iface::filemanageri
