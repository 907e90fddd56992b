// The active-object interface broker: the library's public entry.
#pragma once

#include <memory>

#include "../dispatch/CallOnActiveObject.h"
#include "../external/IActiveObject.h"
#include "../external/InterfaceBroker.h"
#include "Export.h"

namespace qel::iface::filemanageri {

// An InterfaceBroker whose stubs and proxies run every interface call on an active object.
//
// Every stub it makes serves the local object through a wrapper whose calls run on the stub
// active object; every proxy it makes is handed out inside a wrapper whose calls run on the proxy
// active object. A call from another thread is posted and its caller waits for the result (the
// two listener notifications return once posted); a call on the active object's own thread goes
// straight through. get-instance returns the local object behind a stub made by a broker of this
// library, unwrapped.
//
// Threads: every operation may be called from any thread at the same time; the broker takes no
// lock, its two fields are only read after construction.
// Ownership: the broker holds both active objects; every wrapper it makes holds its own
// references to them and to what it wraps, so wrappers outlive the broker and its record safely.
// A wrapper's last reference may go on any thread; what it wraps is then released on its active
// object's thread.
// Destruction, what a host must know:
// - An implementation's destructor must not throw: it runs inside std::shared_ptr's release, which
//   is noexcept, so the process ends (std::terminate). It may call through wrappers (it runs on the
//   stub active object's thread, as an item of it); a synchronous call there that would close a
//   cycle of waits is refused with std::system_error, and one into an active object that is shut
//   down throws what its postAction throws, so such a destructor catches.
// - A release the active object refuses (postFunction returns false: shut down, or its copy of the
//   function failed as memory ran out) happens on the destroying thread at once. If that is the
//   active object's own thread inside a call through the same wrapper (an implementation letting
//   go of the wrapper calling it, a listener dropping the proxy that notifies it), what the wrapper
//   wraps is destroyed while its call still runs. ReferenceActiveObject takes such functions from
//   its own thread during shut-down; a host's own kind of active object should do the same.
// - A notification (or call) still queued when its active object shuts down is settled by that
//   active object's policy: ReferenceActiveObject destroys queued actions unrun, so a notification
//   posted just before the last reference to it goes is lost.
// - A wrapper that holds the last reference to its active object and goes on a thread that has
//   run the library's items (another active object's, in a release or a call) hands that
//   reference to its release, so the active object is destroyed on its own thread after it; a
//   host's own kind of active object must allow that (a destructor that joins its thread detaches
//   there instead). Whether the reference is the last is seen as the wrapper goes: when another
//   holder lets go of the active object at the same moment on another thread (two wrappers over
//   it destroyed at once), the last reference may still go on the wrapper's thread. Handing it on
//   whoever else holds it would close that gap, but keeps an active object that never runs its
//   queue again alive for ever through its own queued release. A host's own kind whose destructor
//   joins its thread must not lose its last reference, in the host's own code, on a thread its
//   thread may be waiting for (a file's call or destructor on another active object whose thread
//   the first one calls): the join then waits for ever, which the library cannot see or prevent.
//   The broker holds both its active objects and does not hand them on, so dropping the last
//   broker set over such an active object there counts too. ReferenceActiveObject does not join
//   there.
// Builds: the headers need C++17, exceptions and run-time type information (proxies reach their
// interfaces by a cross-cast); the libraries are shared only, since a process has one wait
// registry.
// ABI: the broker overrides every virtual operation of InterfaceBroker, so its vtable is its
// base's, and like the base's it only grows at the end: a new operation (of the base, or of the
// broker itself) is appended after the last one, and its two fields stay as they are. The
// exported-symbol check in tests/packaging fails when an override is missing; the ABI baseline
// in tests/packaging/abi fails on every change of the exported ABI until it is recorded, and
// refuses to record a moved slot, a removed operation or a changed layout without a new major
// version.
class QEL_FILEMANAGERI_AO_EXPORT ActiveObjectInterfaceBroker : public InterfaceBroker {
 public:
  using IActiveObject = ao::IActiveObject;

  // Both active objects must be non-empty (else std::invalid_argument); they may be the same object.
  ActiveObjectInterfaceBroker(std::shared_ptr<IActiveObject> stubActiveObject,
                              std::shared_ptr<IActiveObject> proxyActiveObject);
  ~ActiveObjectInterfaceBroker() override;

  // The operations of each interface: make-proxy returns the base broker's proxy wrapped (an
  // empty pointer for an empty proxy; throws std::invalid_argument when the proxy does not
  // implement the interface); make-stub wraps `object` and lets the base broker build the stub
  // around the wrapper; get-instance returns the object behind a stub whose object is a
  // stub-side wrapper of this library (made by this broker or by any other broker of this
  // library), unwrapped, and an empty pointer for any other stub: an empty one, a plain broker's,
  // or one that serves a proxy-side wrapper (whose inside, an IPC proxy, is never handed out).
  std::shared_ptr<IProxy> makeFilemanagerProxy(int id, std::shared_ptr<ConnectionHandler> connection,
                                               std::shared_ptr<InterfaceBrokers> brokers) override;
  std::shared_ptr<IStub> makeFilemanagerStub(void* context, int id, std::shared_ptr<ConnectionHandler> connection,
                                             std::shared_ptr<InterfaceBrokers> brokers,
                                             std::shared_ptr<IFilemanager> object) override;
  std::shared_ptr<IFilemanager> getFilemanagerInstance(std::shared_ptr<IStub> stub) override;

  std::shared_ptr<IProxy> makeFileRecoveryListenerProxy(int id, std::shared_ptr<ConnectionHandler> connection,
                                                        std::shared_ptr<InterfaceBrokers> brokers) override;
  std::shared_ptr<IStub> makeFileRecoveryListenerStub(void* context, int id,
                                                      std::shared_ptr<ConnectionHandler> connection,
                                                      std::shared_ptr<InterfaceBrokers> brokers,
                                                      std::shared_ptr<IFileRecoveryListener> object) override;
  std::shared_ptr<IFileRecoveryListener> getFileRecoveryListenerInstance(std::shared_ptr<IStub> stub) override;

  std::shared_ptr<IProxy> makeFileRecoverySessionProxy(int id, std::shared_ptr<ConnectionHandler> connection,
                                                       std::shared_ptr<InterfaceBrokers> brokers) override;
  std::shared_ptr<IStub> makeFileRecoverySessionStub(void* context, int id,
                                                     std::shared_ptr<ConnectionHandler> connection,
                                                     std::shared_ptr<InterfaceBrokers> brokers,
                                                     std::shared_ptr<IFileRecoverySession> object) override;
  std::shared_ptr<IFileRecoverySession> getFileRecoverySessionInstance(std::shared_ptr<IStub> stub) override;

  std::shared_ptr<IProxy> makeFilesRecoveredListenerProxy(int id, std::shared_ptr<ConnectionHandler> connection,
                                                          std::shared_ptr<InterfaceBrokers> brokers) override;
  std::shared_ptr<IStub> makeFilesRecoveredListenerStub(void* context, int id,
                                                        std::shared_ptr<ConnectionHandler> connection,
                                                        std::shared_ptr<InterfaceBrokers> brokers,
                                                        std::shared_ptr<IFilesRecoveredListener> object) override;
  std::shared_ptr<IFilesRecoveredListener> getFilesRecoveredListenerInstance(std::shared_ptr<IStub> stub) override;

  std::shared_ptr<IProxy> makeFileProxy(int id, std::shared_ptr<ConnectionHandler> connection,
                                        std::shared_ptr<InterfaceBrokers> brokers) override;
  std::shared_ptr<IStub> makeFileStub(void* context, int id, std::shared_ptr<ConnectionHandler> connection,
                                      std::shared_ptr<InterfaceBrokers> brokers,
                                      std::shared_ptr<IFile> object) override;
  std::shared_ptr<IFile> getFileInstance(std::shared_ptr<IStub> stub) override;

 private:
  std::shared_ptr<IActiveObject> stubActiveObject;
  std::shared_ptr<IActiveObject> proxyActiveObject;
};

// Creates the record the host hands to the IPC layer, holding a new broker whose stubs run on
// `stubActiveObject` and whose proxies run on `proxyActiveObject`. Never returns an empty
// pointer; throws std::invalid_argument when an active object is empty, and std::bad_alloc
// (releasing everything) when memory runs out.
QEL_FILEMANAGERI_AO_EXPORT std::shared_ptr<InterfaceBrokers> MakeActiveObjectInterfaceBrokers(
    std::shared_ptr<ao::IActiveObject> stubActiveObject, std::shared_ptr<ao::IActiveObject> proxyActiveObject);

}  // namespace qel::iface::filemanageri
