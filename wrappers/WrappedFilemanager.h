// The wrappers of IFilemanager.
#pragma once

#include "external/IFilemanager.h"
#include "wrappers/detail/Wrapped.h"

namespace qel::iface::filemanageri {

// Stub side: serves a local IFilemanager, running its calls on the stub active object. Files it
// returns are handed back as the file manager returned them, never wrapped.
class WrappedFilemanager : public detail::WrappedBase<IFilemanager> {
 public:
  using WrappedBase::WrappedBase;
  void applyText(const std::string& text) override;
  std::shared_ptr<IFile> getFileByNumber(std::int32_t number) override;
  std::shared_ptr<IFile> getFileByNumberAndValue(std::int32_t number, std::int64_t value) override;
  std::shared_ptr<IFile> getFileByNumberTextAndValue(std::int32_t number, const std::string& text,
                                                     std::int64_t value) override;
  std::string getTextByNumberTextAndNumber(std::int32_t number, const std::string& text,
                                           std::int32_t otherNumber) override;
  void applyNumber(std::int32_t number) override;
  void applyOtherNumber(std::int32_t number) override;
  void applyNumbers(const std::vector<std::uint32_t>& numbers) override;
  std::string getText() override;
  void applyObject(std::shared_ptr<void> object) override;
};

// Proxy side: hands out an IPC proxy of IFilemanager whose calls run on the proxy active object.
class WrappedFilemanagerProxy final : public detail::WrappedProxyBase<WrappedFilemanager> {
 public:
  using WrappedProxyBase::WrappedProxyBase;
};

}  // namespace qel::iface::filemanageri
