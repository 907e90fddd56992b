/*
 * Relays IFilemanager calls to the wrapped object through one helper, with the target method
 * chosen at compile time by a member pointer. The same broker steps as for the other interfaces
 * follow: wrap the finished proxy, wrap the object before building the stub, and unwrap what the
 * stub gives back.
 */
#include "wrappers/WrappedFilemanager.h"

#include "broker/ActiveObjectInterfaceBroker.h"
#include "wrappers/detail/BrokerOperations.h"

namespace qel::iface::filemanageri {

void WrappedFilemanager::applyText(const std::string& text) { call<&IFilemanager::applyText>(text); }

std::shared_ptr<IFile> WrappedFilemanager::getFileByNumber(std::int32_t number) {
  // The file comes back as this method's return value, so the forwarded call has to complete
  // before the method can return.
  return call<&IFilemanager::getFileByNumber>(number);
}

std::shared_ptr<IFile> WrappedFilemanager::getFileByNumberAndValue(std::int32_t number, std::int64_t value) {
  return call<&IFilemanager::getFileByNumberAndValue>(number, value);
}

std::shared_ptr<IFile> WrappedFilemanager::getFileByNumberTextAndValue(std::int32_t number, const std::string& text,
                                                                       std::int64_t value) {
  return call<&IFilemanager::getFileByNumberTextAndValue>(number, text, value);
}

std::string WrappedFilemanager::getTextByNumberTextAndNumber(std::int32_t number, const std::string& text,
                                                             std::int32_t otherNumber) {
  // Both numbers have the same type, so swapping them would still compile; keep the order number,
  // text, otherNumber.
  return call<&IFilemanager::getTextByNumberTextAndNumber>(number, text, otherNumber);
}

void WrappedFilemanager::applyNumber(std::int32_t number) { call<&IFilemanager::applyNumber>(number); }

// Shares its signature with applyNumber, so only the member pointer tells the two apart, and a
// wrong one would compile unnoticed.
void WrappedFilemanager::applyOtherNumber(std::int32_t number) { call<&IFilemanager::applyOtherNumber>(number); }

void WrappedFilemanager::applyNumbers(const std::vector<std::uint32_t>& numbers) {
  call<&IFilemanager::applyNumbers>(numbers);
}

std::string WrappedFilemanager::getText() { return call<&IFilemanager::getText>(); }

void WrappedFilemanager::applyObject(std::shared_ptr<void> object) {
  // The by-value shared_ptr is moved on, which avoids an extra reference count change here.
  call<&IFilemanager::applyObject>(std::move(object));
}

std::shared_ptr<InterfaceBroker::IProxy> ActiveObjectInterfaceBroker::makeFilemanagerProxy(
    int id, std::shared_ptr<ConnectionHandler> connection, std::shared_ptr<InterfaceBrokers> brokers) {
  return detail::wrapForHost<WrappedFilemanagerProxy>(
      InterfaceBroker::makeFilemanagerProxy(id, std::move(connection), std::move(brokers)), stubActiveObject,
      proxyActiveObject, "IFilemanager");
}

std::shared_ptr<InterfaceBroker::IStub> ActiveObjectInterfaceBroker::makeFilemanagerStub(
    void* context, int id, std::shared_ptr<ConnectionHandler> connection, std::shared_ptr<InterfaceBrokers> brokers,
    std::shared_ptr<IFilemanager> object) {
  // The object is wrapped while the arguments are built, before the base broker runs, so the stub
  // is created around WrappedFilemanager.
  return InterfaceBroker::makeFilemanagerStub(
      context, id, std::move(connection), std::move(brokers),
      detail::wrapForStub<WrappedFilemanager>(std::move(object), stubActiveObject, proxyActiveObject));
}

std::shared_ptr<IFilemanager> ActiveObjectInterfaceBroker::getFilemanagerInstance(std::shared_ptr<IStub> stub) {
  // The type given to unwrap must match the one makeFilemanagerStub passes to wrapForStub; change
  // both together.
  return detail::unwrap<WrappedFilemanager>(InterfaceBroker::getFilemanagerInstance(std::move(stub)));
}

}  // namespace qel::iface::filemanageri
