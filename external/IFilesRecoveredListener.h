// Told which files a recovery brought back.
#pragma once

#include <vector>

#include "RecoveredFile.h"
#include "Visibility.h"

namespace qel::iface::filemanageri {

// Told which files a recovery brought back. Its one operation is a notification: through an
// active-object broker the notifier does not wait for it, the list is copied for the listener, and
// the listener runs later on its active object's thread. Held by std::shared_ptr.
class QEL_INTERFACE IFilesRecoveredListener {
 public:
  virtual void notifyRecoveredFiles(const std::vector<RecoveredFile>& files, bool finished, bool cancelled) = 0;
  virtual ~IFilesRecoveredListener() = default;
};

}  // namespace qel::iface::filemanageri
