// The file manager.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "IFile.h"
#include "Visibility.h"

namespace qel::iface::filemanageri {

// The file manager. An abstract interface: implemented locally by the host, or by an IPC proxy.
// Served through an active-object broker it is called on its active object's thread only, one
// call at a time. Files it returns are plain objects of their own (not wrapped by anyone).
// Held by std::shared_ptr; destroyed through the virtual destructor.
class QEL_INTERFACE IFilemanager {
 public:
  virtual void applyText(const std::string& text) = 0;
  virtual std::shared_ptr<IFile> getFileByNumber(std::int32_t number) = 0;
  virtual std::shared_ptr<IFile> getFileByNumberAndValue(std::int32_t number, std::int64_t value) = 0;
  virtual std::shared_ptr<IFile> getFileByNumberTextAndValue(std::int32_t number, const std::string& text,
                                                             std::int64_t value) = 0;
  virtual std::string getTextByNumberTextAndNumber(std::int32_t number, const std::string& text,
                                                   std::int32_t otherNumber) = 0;
  virtual void applyNumber(std::int32_t number) = 0;
  virtual void applyOtherNumber(std::int32_t number) = 0;
  virtual void applyNumbers(const std::vector<std::uint32_t>& numbers) = 0;
  virtual std::string getText() = 0;
  // `object` is opaque to the interface package; the caller hands over one reference.
  virtual void applyObject(std::shared_ptr<void> object) = 0;
  virtual ~IFilemanager() = default;
};

}  // namespace qel::iface::filemanageri
