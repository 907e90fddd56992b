// Makes a broker set from the installed package, serves a file through a stub it makes and calls
// it through a proxy it makes. Exit code 0 when the call ran on the stub active object and its
// result came back.
#include <atomic>
#include <iostream>
#include <memory>

#include "broker/ActiveObjectInterfaceBroker.h"
#include "external/ConnectionHandler.h"
#include "standins/ao/ReferenceActiveObject.h"

namespace {

using namespace qel::iface::filemanageri;

class File final : public IFile {
 public:
  explicit File(const qel::iface::ao::IActiveObject& activeObject) : activeObject_(activeObject) {}
  bool checkNumberAndValue(std::int32_t number, std::int64_t value) override {
    ranOnActiveObject = activeObject_.isCurrentThread();
    return number == value;
  }
  void applyNumberToFile(std::int32_t) override {}

  std::atomic<bool> ranOnActiveObject{false};

 private:
  const qel::iface::ao::IActiveObject& activeObject_;
};

}  // namespace

int main() {
  auto stubActiveObject = qel::iface::ao::ReferenceActiveObject::create("stub");
  auto proxyActiveObject = qel::iface::ao::ReferenceActiveObject::create("proxy");
  bool ok = false;
  {
    std::shared_ptr<InterfaceBrokers> brokers = MakeActiveObjectInterfaceBrokers(stubActiveObject, proxyActiveObject);
    auto connection = std::make_shared<qel::proglibs::ipc2::ConnectionHandler>();
    auto file = std::make_shared<File>(*stubActiveObject);
    auto stub = brokers->broker->makeFileStub(nullptr, 1, connection, brokers, file);
    auto proxy = std::dynamic_pointer_cast<IFile>(brokers->broker->makeFileProxy(1, connection, brokers));
    ok = proxy != nullptr && proxy->checkNumberAndValue(5, 5) && file->ranOnActiveObject.load();
  }
  stubActiveObject->shutdown();
  proxyActiveObject->shutdown();
  std::cout << (ok ? "consumer: the call ran on the stub active object and returned true\n" : "consumer: FAILED\n");
  return ok ? 0 : 1;
}
