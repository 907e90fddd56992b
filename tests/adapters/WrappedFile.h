// A file behind the broker's stub-side wrapper, on an adapter: the adapter tests' way of making a
// synchronous call exactly as a wrapper makes it (the same-thread check, the post, the wait and its
// registration) and of releasing a wrapped object as a wrapper does.
//
// Header-only. What is here:
// - File: an IFile whose check runs a body of the test's, and whose destruction runs another.
// - wrapped: the wrapper of such a file on an active object.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>

#include "broker/ActiveObjectInterfaceBroker.h"
#include "external/IActiveObject.h"
#include "tests/support/Refusal.h"

namespace qel::testing::adapters {

// A file whose check runs `body` and whose destructor runs `onDestroyed` (when set).
// Threads: whichever thread the wrapper calls and releases it on. Ownership: owns both bodies.
class File final : public iface::filemanageri::IFile {
 public:
  explicit File(std::function<bool(std::int32_t)> body, std::function<void()> onDestroyed = {})
      : body_(std::move(body)), onDestroyed_(std::move(onDestroyed)) {}
  ~File() override {
    if (onDestroyed_) onDestroyed_();
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  bool checkNumberAndValue(std::int32_t number, std::int64_t) override { return body_(number); }
  void applyNumberToFile(std::int32_t) override {}

 private:
  std::function<bool(std::int32_t)> body_;
  std::function<void()> onDestroyed_;
};

// The stub-side wrapper of a file on `activeObject`, as a stub the broker made holds it; the broker
// itself is dropped at once (the wrapper keeps what it needs).
inline std::shared_ptr<iface::filemanageri::IFile> wrapped(
    const std::shared_ptr<iface::ao::IActiveObject>& activeObject, std::function<bool(std::int32_t)> body,
    std::function<void()> onDestroyed = {}) {
  auto brokers = iface::filemanageri::MakeActiveObjectInterfaceBrokers(activeObject, activeObject);
  auto stub = brokers->broker->makeFileStub(nullptr, 1, nullptr, brokers,
                                            std::make_shared<File>(std::move(body), std::move(onDestroyed)));
  return brokers->broker->InterfaceBroker::getFileInstance(stub);
}

}  // namespace qel::testing::adapters
