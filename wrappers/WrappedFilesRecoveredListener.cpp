/*
 * Wraps a listener before the base broker builds a stub on it, wraps the proxy that broker
 * returns, and takes the wrapper off again when a stub's instance is asked for.
 */
#include "wrappers/WrappedFilesRecoveredListener.h"

#include "broker/ActiveObjectInterfaceBroker.h"
#include "wrappers/detail/BrokerOperations.h"

namespace qel::iface::filemanageri {

void WrappedFilesRecoveredListener::notifyRecoveredFiles(const std::vector<RecoveredFile>& files, bool finished,
                                                         bool cancelled) {
  // The proxy-side wrapper inherits this override, so the active object picked by its constructor
  // decides where the call runs.
  notify<&IFilesRecoveredListener::notifyRecoveredFiles>(files, finished, cancelled);
}

std::shared_ptr<InterfaceBroker::IProxy> ActiveObjectInterfaceBroker::makeFilesRecoveredListenerProxy(
    int id, std::shared_ptr<ConnectionHandler> connection, std::shared_ptr<InterfaceBrokers> brokers) {
  // The stub active object goes first here too: the proxy wrapper's base swaps the two, so calls
  // run on the second.
  return detail::wrapForHost<WrappedFilesRecoveredListenerProxy>(
      InterfaceBroker::makeFilesRecoveredListenerProxy(id, std::move(connection), std::move(brokers)), stubActiveObject,
      proxyActiveObject, "IFilesRecoveredListener");
}

std::shared_ptr<InterfaceBroker::IStub> ActiveObjectInterfaceBroker::makeFilesRecoveredListenerStub(
    void* context, int id, std::shared_ptr<ConnectionHandler> connection, std::shared_ptr<InterfaceBrokers> brokers,
    std::shared_ptr<IFilesRecoveredListener> object) {
  return InterfaceBroker::makeFilesRecoveredListenerStub(
      context, id, std::move(connection), std::move(brokers),
      detail::wrapForStub<WrappedFilesRecoveredListener>(std::move(object), stubActiveObject, proxyActiveObject));
}

std::shared_ptr<IFilesRecoveredListener> ActiveObjectInterfaceBroker::getFilesRecoveredListenerInstance(
    std::shared_ptr<IStub> stub) {
  // Gives back the object passed to makeFilesRecoveredListenerStub, not its wrapper; a stub
  // serving an unwrapped listener yields an empty pointer.
  return detail::unwrap<WrappedFilesRecoveredListener>(
      InterfaceBroker::getFilesRecoveredListenerInstance(std::move(stub)));
}

}  // namespace qel::iface::filemanageri
