// A file behind the broker's stub-side wrapper whose check runs a body of the test's: the tests'
// way of making a synchronous call exactly as a wrapper makes it (the same-thread check, the post,
// the wait and its registration) from inside another.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "broker/ActiveObjectInterfaceBroker.h"
#include "external/IActiveObject.h"

namespace qel::testing {

// A file whose check runs `body` and answers true.
// Threads: whichever thread the wrapper calls it on. Ownership: owns the body.
class CallingFile final : public iface::filemanageri::IFile {
 public:
  explicit CallingFile(std::function<void()> body) : body_(std::move(body)) {}
  bool checkNumberAndValue(std::int32_t, std::int64_t) override {
    body_();
    return true;
  }
  void applyNumberToFile(std::int32_t) override {}

 private:
  std::function<void()> body_;
};

// The stub-side wrapper of a CallingFile on `activeObject` (`other`, when given, is the wrapper's
// other active object), as a stub the broker made holds it; the broker itself is dropped at once.
inline std::shared_ptr<iface::filemanageri::IFile> wrapped(
    const std::shared_ptr<iface::ao::IActiveObject>& activeObject, std::function<void()> body,
    const std::shared_ptr<iface::ao::IActiveObject>& other = nullptr) {
  auto brokers = iface::filemanageri::MakeActiveObjectInterfaceBrokers(activeObject, other ? other : activeObject);
  auto stub =
      brokers->broker->makeFileStub(nullptr, 1, nullptr, brokers, std::make_shared<CallingFile>(std::move(body)));
  return brokers->broker->InterfaceBroker::getFileInstance(stub);
}

}  // namespace qel::testing
