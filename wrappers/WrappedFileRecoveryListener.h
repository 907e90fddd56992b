// The wrappers of IFileRecoveryListener.
#pragma once

#include "external/IFileRecoveryListener.h"
#include "wrappers/detail/Wrapped.h"

namespace qel::iface::filemanageri {

// Stub side: serves a local IFileRecoveryListener. A notification from another thread is posted
// to the stub active object and returns before the listener runs.
class WrappedFileRecoveryListener : public detail::WrappedBase<IFileRecoveryListener> {
 public:
  using WrappedBase::WrappedBase;
  void notifyObject(std::shared_ptr<void> object) override;
};

// Proxy side: hands out an IPC proxy of IFileRecoveryListener; a notification through it is
// posted to the proxy active object and returns before the IPC call is made.
class WrappedFileRecoveryListenerProxy final : public detail::WrappedProxyBase<WrappedFileRecoveryListener> {
 public:
  using WrappedProxyBase::WrappedProxyBase;
};

}  // namespace qel::iface::filemanageri
