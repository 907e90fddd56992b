/*
 * Takes ownership of the two active objects, refuses an empty one at construction, and puts the
 * finished broker into a shared record for the caller.
 */
#include "broker/ActiveObjectInterfaceBroker.h"

#include <memory>
#include <stdexcept>
#include <utility>

namespace qel::iface::filemanageri {

ActiveObjectInterfaceBroker::ActiveObjectInterfaceBroker(std::shared_ptr<IActiveObject> stubActiveObject,
                                                         std::shared_ptr<IActiveObject> proxyActiveObject)
    : InterfaceBroker(),
      stubActiveObject(std::move(stubActiveObject)),
      proxyActiveObject(std::move(proxyActiveObject)) {
  // The check needs `this->`: the plain name means the parameter, which the initializer list has
  // moved from and left empty, so testing it would reject every call.
  if (!this->stubActiveObject) {
    throw std::invalid_argument("ActiveObjectInterfaceBroker: the stub active object is empty");
  }
  if (!this->proxyActiveObject) {
    throw std::invalid_argument("ActiveObjectInterfaceBroker: the proxy active object is empty");
  }
}

ActiveObjectInterfaceBroker::~ActiveObjectInterfaceBroker() = default;

std::shared_ptr<InterfaceBrokers> MakeActiveObjectInterfaceBrokers(
    std::shared_ptr<ao::IActiveObject> stubActiveObject, std::shared_ptr<ao::IActiveObject> proxyActiveObject) {
  auto brokers = std::make_shared<InterfaceBrokers>();
  // If the constructor throws here, the exception leaves through `brokers`, whose release frees
  // the half-filled record, so no caller sees one without a broker.
  brokers->broker =
      std::make_unique<ActiveObjectInterfaceBroker>(std::move(stubActiveObject), std::move(proxyActiveObject));
  return brokers;
}

}  // namespace qel::iface::filemanageri
