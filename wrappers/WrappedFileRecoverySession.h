// The wrappers of IFileRecoverySession.
#pragma once

#include "external/IFileRecoverySession.h"
#include "wrappers/detail/Wrapped.h"

namespace qel::iface::filemanageri {

// Stub side: serves a local IFileRecoverySession, running its calls on the stub active object.
class WrappedFileRecoverySession : public detail::WrappedBase<IFileRecoverySession> {
 public:
  using WrappedBase::WrappedBase;
  bool checkNumber(std::int32_t number) override;
  void applyNumberAndObject(std::int32_t number, std::shared_ptr<void> object) override;
};

// Proxy side: hands out an IPC proxy of IFileRecoverySession whose calls run on the proxy active
// object.
class WrappedFileRecoverySessionProxy final : public detail::WrappedProxyBase<WrappedFileRecoverySession> {
 public:
  using WrappedProxyBase::WrappedProxyBase;
};

}  // namespace qel::iface::filemanageri
