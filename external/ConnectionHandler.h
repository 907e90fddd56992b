// The connection that stubs and proxies belong to.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "IpcTypes.h"
#include "Visibility.h"

namespace qel::proglibs::ipc2 {

// A connection between a client and a server end. This implementation is an in-process loopback:
// stubs are registered under an object id, and a proxy on the same connection finds the stub by
// that id and hands the call to it on the calling thread, without serialisation.
//
// Thread safety: every operation may be called from any thread at the same time.
// Ownership: the connection holds a shared reference to every registered stub until it is
// unregistered or the connection is destroyed.
class QEL_INTERFACE ConnectionHandler {
 public:
  ConnectionHandler();
  ~ConnectionHandler();
  ConnectionHandler(const ConnectionHandler&) = delete;
  ConnectionHandler& operator=(const ConnectionHandler&) = delete;

  // Registers `stub` under `id`, replacing any stub registered under it before.
  void registerStub(int id, std::shared_ptr<IStub> stub);
  // Removes the stub registered under `id`, if any; it is released outside the connection's lock.
  void unregisterStub(int id);
  // Returns the stub registered under `id`, or an empty pointer.
  std::shared_ptr<IStub> findStub(int id) const;

 private:
  mutable std::mutex mutex_;
  std::map<int, std::shared_ptr<IStub>> stubs_;  // guarded by mutex_
};

}  // namespace qel::proglibs::ipc2
