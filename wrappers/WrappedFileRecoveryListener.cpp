/*
 * Sends recovery notifications through notify and gives the listener its proxy, stub and instance
 * steps in the broker. Wrapping happens outside the base proxy but inside the base stub, so on
 * both sides a notification meets the wrapper before its target.
 */
#include "wrappers/WrappedFileRecoveryListener.h"

#include "broker/ActiveObjectInterfaceBroker.h"
#include "wrappers/detail/BrokerOperations.h"

namespace qel::iface::filemanageri {

void WrappedFileRecoveryListener::notifyObject(std::shared_ptr<void> object) {
  // Posting with notify is possible because the method returns nothing; the shared_ptr is moved
  // along, handing this reference to the helper.
  notify<&IFileRecoveryListener::notifyObject>(std::move(object));
}

std::shared_ptr<InterfaceBroker::IProxy> ActiveObjectInterfaceBroker::makeFileRecoveryListenerProxy(
    int id, std::shared_ptr<ConnectionHandler> connection, std::shared_ptr<InterfaceBrokers> brokers) {
  return detail::wrapForHost<WrappedFileRecoveryListenerProxy>(
      InterfaceBroker::makeFileRecoveryListenerProxy(id, std::move(connection), std::move(brokers)), stubActiveObject,
      proxyActiveObject, "IFileRecoveryListener");
}

std::shared_ptr<InterfaceBroker::IStub> ActiveObjectInterfaceBroker::makeFileRecoveryListenerStub(
    void* context, int id, std::shared_ptr<ConnectionHandler> connection, std::shared_ptr<InterfaceBrokers> brokers,
    std::shared_ptr<IFileRecoveryListener> object) {
  return InterfaceBroker::makeFileRecoveryListenerStub(
      context, id, std::move(connection), std::move(brokers),
      detail::wrapForStub<WrappedFileRecoveryListener>(std::move(object), stubActiveObject, proxyActiveObject));
}

std::shared_ptr<IFileRecoveryListener> ActiveObjectInterfaceBroker::getFileRecoveryListenerInstance(
    std::shared_ptr<IStub> stub) {
  // Reverses the wrapping of makeFileRecoveryListenerStub, so the caller is not handed the
  // wrapper.
  return detail::unwrap<WrappedFileRecoveryListener>(InterfaceBroker::getFileRecoveryListenerInstance(std::move(stub)));
}

}  // namespace qel::iface::filemanageri
