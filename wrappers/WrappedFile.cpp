/*
 * Forwards IFile calls through the inherited call helper and ties the wrappers to the broker. Each
 * ActiveObjectInterfaceBroker method delegates to its InterfaceBroker namesake and adds one step:
 * a proxy is wrapped after creation, a local object before its stub is built, and an instance
 * taken from a stub is unwrapped.
 */
#include "wrappers/WrappedFile.h"

#include "broker/ActiveObjectInterfaceBroker.h"
#include "wrappers/detail/BrokerOperations.h"

namespace qel::iface::filemanageri {

bool WrappedFile::checkNumberAndValue(std::int32_t number, std::int64_t value) {
  return call<&IFile::checkNumberAndValue>(number, value);
}

void WrappedFile::applyNumberToFile(std::int32_t number) { call<&IFile::applyNumberToFile>(number); }

std::shared_ptr<InterfaceBroker::IProxy> ActiveObjectInterfaceBroker::makeFileProxy(
    int id, std::shared_ptr<ConnectionHandler> connection, std::shared_ptr<InterfaceBrokers> brokers) {
  return detail::wrapForHost<WrappedFileProxy>(
      InterfaceBroker::makeFileProxy(id, std::move(connection), std::move(brokers)), stubActiveObject,
      proxyActiveObject, "IFile");
}

std::shared_ptr<InterfaceBroker::IStub> ActiveObjectInterfaceBroker::makeFileStub(
    void* context, int id, std::shared_ptr<ConnectionHandler> connection, std::shared_ptr<InterfaceBrokers> brokers,
    std::shared_ptr<IFile> object) {
  // The base broker receives the wrapper, not the bare object, so calls arriving at the stub enter
  // WrappedFile first.
  return InterfaceBroker::makeFileStub(
      context, id, std::move(connection), std::move(brokers),
      detail::wrapForStub<WrappedFile>(std::move(object), stubActiveObject, proxyActiveObject));
}

std::shared_ptr<IFile> ActiveObjectInterfaceBroker::getFileInstance(std::shared_ptr<IStub> stub) {
  return detail::unwrap<WrappedFile>(InterfaceBroker::getFileInstance(std::move(stub)));
}

}  // namespace qel::iface::filemanageri
