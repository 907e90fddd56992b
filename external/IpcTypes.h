// Types of the IPC library: the two ends of an IPC object and the connection they belong to.
#pragma once

#include <memory>

#include "Visibility.h"

namespace qel::proglibs::ipc2 {

class ConnectionHandler;

// The server-side end of an IPC object: receives calls for one object id on one connection and
// delivers them to the object it serves. Made by the binding library; held by the connection and
// by whoever asked for it.
class QEL_INTERFACE IStub {
 public:
  // The id under which the stub is registered on its connection.
  virtual int objectId() const = 0;
  virtual ~IStub() = default;
};

// The client-side end of an IPC object. A concrete proxy also implements the interface of the
// object it stands for and forwards every call to the stub registered under its id.
class QEL_INTERFACE IProxy {
 public:
  IProxy() = default;
  virtual ~IProxy() = default;
  // The id of the remote object this proxy forwards to.
  virtual int objectId() const = 0;
  // The connection this proxy forwards over.
  virtual std::shared_ptr<ConnectionHandler> connectionHandler() const = 0;

  IProxy(const IProxy&) = delete;
  IProxy& operator=(const IProxy&) = delete;
};

}  // namespace qel::proglibs::ipc2
