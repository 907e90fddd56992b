// The wrappers of IFile.
#pragma once

#include "external/IFile.h"
#include "wrappers/detail/Wrapped.h"

namespace qel::iface::filemanageri {

// Stub side: serves a local IFile, running its calls on the stub active object.
class WrappedFile : public detail::WrappedBase<IFile> {
 public:
  using WrappedBase::WrappedBase;
  bool checkNumberAndValue(std::int32_t number, std::int64_t value) override;
  void applyNumberToFile(std::int32_t number) override;
};

// Proxy side: hands out an IPC proxy of IFile whose calls run on the proxy active object.
class WrappedFileProxy final : public detail::WrappedProxyBase<WrappedFile> {
 public:
  using WrappedProxyBase::WrappedProxyBase;
};

}  // namespace qel::iface::filemanageri
