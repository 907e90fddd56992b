// A running recovery of files.
#pragma once

#include <cstdint>
#include <memory>

#include "Visibility.h"

namespace qel::iface::filemanageri {

// A running recovery of files. An abstract interface: implemented locally by the host, or by an
// IPC proxy. Served through an active-object broker it is called on its active object's thread
// only; both operations are synchronous for their caller. Held by std::shared_ptr.
class QEL_INTERFACE IFileRecoverySession {
 public:
  virtual bool checkNumber(std::int32_t number) = 0;
  // `object` is opaque to the interface package; the caller hands over one reference.
  virtual void applyNumberAndObject(std::int32_t number, std::shared_ptr<void> object) = 0;
  virtual ~IFileRecoverySession() = default;
};

}  // namespace qel::iface::filemanageri
