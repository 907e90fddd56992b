// A file of the file manager.
#pragma once

#include <cstdint>

#include "Visibility.h"

namespace qel::iface::filemanageri {

// A file of the file manager. An abstract interface: implemented locally by the host, or by an
// IPC proxy that forwards to a remote one. Calls may come from any thread unless the object is
// served through an active-object broker, which calls it on its active object's thread only.
// Held by std::shared_ptr; destroyed through the virtual destructor.
class QEL_INTERFACE IFile {
 public:
  virtual bool checkNumberAndValue(std::int32_t number, std::int64_t value) = 0;
  virtual void applyNumberToFile(std::int32_t number) = 0;
  virtual ~IFile() = default;
};

}  // namespace qel::iface::filemanageri
