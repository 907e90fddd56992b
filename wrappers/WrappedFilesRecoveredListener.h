// The wrappers of IFilesRecoveredListener.
#pragma once

#include "external/IFilesRecoveredListener.h"
#include "wrappers/detail/Wrapped.h"

namespace qel::iface::filemanageri {

// Stub side: serves a local IFilesRecoveredListener. A notification from another thread copies the
// list, is posted to the stub active object and returns before the listener runs.
class WrappedFilesRecoveredListener : public detail::WrappedBase<IFilesRecoveredListener> {
 public:
  using WrappedBase::WrappedBase;
  void notifyRecoveredFiles(const std::vector<RecoveredFile>& files, bool finished, bool cancelled) override;
};

// Proxy side: hands out an IPC proxy of IFilesRecoveredListener; a notification through it is
// posted to the proxy active object and returns before the IPC call is made.
class WrappedFilesRecoveredListenerProxy final : public detail::WrappedProxyBase<WrappedFilesRecoveredListener> {
 public:
  using WrappedProxyBase::WrappedProxyBase;
};

}  // namespace qel::iface::filemanageri
