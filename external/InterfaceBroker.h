// The binding library's broker: makes the IPC stubs and proxies of every interface.
#pragma once

#include <memory>

#include "ConnectionHandler.h"
#include "IFile.h"
#include "IFileRecoveryListener.h"
#include "IFileRecoverySession.h"
#include "IFilemanager.h"
#include "IFilesRecoveredListener.h"
#include "IpcTypes.h"
#include "Visibility.h"

namespace qel::iface::filemanageri {

struct InterfaceBrokers;

// Makes plain stubs and proxies. A stub made for an object on a connection is registered there
// under its id and delivers every call to that object; a proxy made for an id on a connection
// implements the interface and forwards every call to the stub registered under that id.
// get-instance returns the object a stub serves, or an empty pointer for a stub of another
// interface or an empty stub.
//
// Thread safety: every operation may be called from any thread at the same time; the broker
// holds no state. Subclasses override the operations to decorate what they make.
//
// The order of the virtual operations is the order of the vtable, which every library built
// against an earlier version of this header relies on: operations are only ever appended after
// the last one (a new interface's three go last, make-proxy, make-stub, get-instance), and within
// a major version none is removed, moved or changes its signature.
class QEL_INTERFACE InterfaceBroker {
 public:
  using ConnectionHandler = proglibs::ipc2::ConnectionHandler;
  using IProxy = proglibs::ipc2::IProxy;
  using IStub = proglibs::ipc2::IStub;

  InterfaceBroker();
  virtual ~InterfaceBroker();
  InterfaceBroker(const InterfaceBroker&) = delete;
  InterfaceBroker& operator=(const InterfaceBroker&) = delete;

  virtual std::shared_ptr<IProxy> makeFilemanagerProxy(int id, std::shared_ptr<ConnectionHandler> connection,
                                                       std::shared_ptr<InterfaceBrokers> brokers);
  virtual std::shared_ptr<IStub> makeFilemanagerStub(void* context, int id,
                                                     std::shared_ptr<ConnectionHandler> connection,
                                                     std::shared_ptr<InterfaceBrokers> brokers,
                                                     std::shared_ptr<IFilemanager> object);
  virtual std::shared_ptr<IFilemanager> getFilemanagerInstance(std::shared_ptr<IStub> stub);

  virtual std::shared_ptr<IProxy> makeFileRecoveryListenerProxy(int id, std::shared_ptr<ConnectionHandler> connection,
                                                                std::shared_ptr<InterfaceBrokers> brokers);
  virtual std::shared_ptr<IStub> makeFileRecoveryListenerStub(void* context, int id,
                                                              std::shared_ptr<ConnectionHandler> connection,
                                                              std::shared_ptr<InterfaceBrokers> brokers,
                                                              std::shared_ptr<IFileRecoveryListener> object);
  virtual std::shared_ptr<IFileRecoveryListener> getFileRecoveryListenerInstance(std::shared_ptr<IStub> stub);

  virtual std::shared_ptr<IProxy> makeFileRecoverySessionProxy(int id, std::shared_ptr<ConnectionHandler> connection,
                                                               std::shared_ptr<InterfaceBrokers> brokers);
  virtual std::shared_ptr<IStub> makeFileRecoverySessionStub(void* context, int id,
                                                             std::shared_ptr<ConnectionHandler> connection,
                                                             std::shared_ptr<InterfaceBrokers> brokers,
                                                             std::shared_ptr<IFileRecoverySession> object);
  virtual std::shared_ptr<IFileRecoverySession> getFileRecoverySessionInstance(std::shared_ptr<IStub> stub);

  virtual std::shared_ptr<IProxy> makeFilesRecoveredListenerProxy(int id, std::shared_ptr<ConnectionHandler> connection,
                                                                  std::shared_ptr<InterfaceBrokers> brokers);
  virtual std::shared_ptr<IStub> makeFilesRecoveredListenerStub(void* context, int id,
                                                                std::shared_ptr<ConnectionHandler> connection,
                                                                std::shared_ptr<InterfaceBrokers> brokers,
                                                                std::shared_ptr<IFilesRecoveredListener> object);
  virtual std::shared_ptr<IFilesRecoveredListener> getFilesRecoveredListenerInstance(std::shared_ptr<IStub> stub);

  virtual std::shared_ptr<IProxy> makeFileProxy(int id, std::shared_ptr<ConnectionHandler> connection,
                                                std::shared_ptr<InterfaceBrokers> brokers);
  virtual std::shared_ptr<IStub> makeFileStub(void* context, int id, std::shared_ptr<ConnectionHandler> connection,
                                              std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<IFile> object);
  virtual std::shared_ptr<IFile> getFileInstance(std::shared_ptr<IStub> stub);
};

// The record the IPC layer is given and passes back into every make-stub and make-proxy request.
// It owns its broker; the broker lives as long as the record.
struct QEL_INTERFACE InterfaceBrokers {
  std::unique_ptr<InterfaceBroker> broker;
};

}  // namespace qel::iface::filemanageri
