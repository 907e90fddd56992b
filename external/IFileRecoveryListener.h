// Told about an object of a running recovery.
#pragma once

#include <memory>

#include "Visibility.h"

namespace qel::iface::filemanageri {

// Told about an object of a running recovery. Its one operation is a notification: through an
// active-object broker the notifier does not wait for it, and the listener runs later on its
// active object's thread. Held by std::shared_ptr.
class QEL_INTERFACE IFileRecoveryListener {
 public:
  // `object` is opaque to the interface package; the caller hands over one reference.
  virtual void notifyObject(std::shared_ptr<void> object) = 0;
  virtual ~IFileRecoveryListener() = default;
};

}  // namespace qel::iface::filemanageri
