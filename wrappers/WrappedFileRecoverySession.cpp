/*
 * Routes recovery session calls through the call helper and hooks the session wrappers into the
 * broker. The make methods add a wrapper around the base broker's proxy or beneath its stub, and
 * the instance getter takes the stub's wrapper off again.
 */
#include "wrappers/WrappedFileRecoverySession.h"

#include "broker/ActiveObjectInterfaceBroker.h"
#include "wrappers/detail/BrokerOperations.h"

namespace qel::iface::filemanageri {

bool WrappedFileRecoverySession::checkNumber(std::int32_t number) {
  return call<&IFileRecoverySession::checkNumber>(number);
}

void WrappedFileRecoverySession::applyNumberAndObject(std::int32_t number, std::shared_ptr<void> object) {
  // Although it returns nothing, this uses call like checkNumber, not the notify used for
  // listeners, so it is not treated as a fire-and-forget notification.
  call<&IFileRecoverySession::applyNumberAndObject>(number, std::move(object));
}

std::shared_ptr<InterfaceBroker::IProxy> ActiveObjectInterfaceBroker::makeFileRecoverySessionProxy(
    int id, std::shared_ptr<ConnectionHandler> connection, std::shared_ptr<InterfaceBrokers> brokers) {
  // The inner call must finish first, since its proxy is what gets wrapped; connection and brokers
  // are moved into it and must not be used afterwards.
  return detail::wrapForHost<WrappedFileRecoverySessionProxy>(
      InterfaceBroker::makeFileRecoverySessionProxy(id, std::move(connection), std::move(brokers)), stubActiveObject,
      proxyActiveObject, "IFileRecoverySession");
}

std::shared_ptr<InterfaceBroker::IStub> ActiveObjectInterfaceBroker::makeFileRecoverySessionStub(
    void* context, int id, std::shared_ptr<ConnectionHandler> connection, std::shared_ptr<InterfaceBrokers> brokers,
    std::shared_ptr<IFileRecoverySession> object) {
  return InterfaceBroker::makeFileRecoverySessionStub(
      context, id, std::move(connection), std::move(brokers),
      detail::wrapForStub<WrappedFileRecoverySession>(std::move(object), stubActiveObject, proxyActiveObject));
}

std::shared_ptr<IFileRecoverySession> ActiveObjectInterfaceBroker::getFileRecoverySessionInstance(
    std::shared_ptr<IStub> stub) {
  return detail::unwrap<WrappedFileRecoverySession>(InterfaceBroker::getFileRecoverySessionInstance(std::move(stub)));
}

}  // namespace qel::iface::filemanageri
