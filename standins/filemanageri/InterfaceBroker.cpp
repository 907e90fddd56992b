// The plain binding library: loopback stubs and proxies for every interface.
#include "external/InterfaceBroker.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace qel::iface::filemanageri {
namespace {

using proglibs::ipc2::ConnectionHandler;
using proglibs::ipc2::IProxy;
using proglibs::ipc2::IStub;

// A stub: registered on its connection under its id, it holds the object it serves.
template <class I>
class Stub final : public IStub {
 public:
  // The object may be null: the stub is still made, and a proxy call to it fails just as if
  // nothing were registered.
  Stub(int id, std::shared_ptr<I> object) : id_(id), object_(std::move(object)) {}
  int objectId() const override { return id_; }
  // The raw pointer is good only while something owns the object; forward() keeps the stub for
  // that reason.
  I* object() const { return object_.get(); }
  const std::shared_ptr<I>& sharedObject() const { return object_; }

 private:
  int id_;
  std::shared_ptr<I> object_;
};

// A proxy: implements I by handing each call to the object of the stub registered under its id
// on its connection, on the calling thread. The stub is held for the length of the call.
template <class I>
class Proxy : public IProxy, public I {
 public:
  Proxy(int id, std::shared_ptr<ConnectionHandler> connection) : id_(id), connection_(std::move(connection)) {}
  int objectId() const override { return id_; }
  std::shared_ptr<ConnectionHandler> connectionHandler() const override { return connection_; }

 protected:
  // Operation is a member pointer fixed at compile time, and calling through it dispatches
  // virtually, so the served object's override runs. decltype(auto) passes the operation's result
  // on with its exact type, void included, and whatever the object throws reaches the proxy's
  // caller unchanged. The stub is looked up anew on each call, so registering another stub under
  // the id redirects proxies that already exist.
  template <auto Operation, class... A>
  decltype(auto) forward(A&&... arguments) {
    // This share keeps the stub, and with it the object, alive if another thread unregisters or
    // replaces it during the call. findStub() has let go of the connection's mutex by the time it
    // returns, so the object may itself register stubs or call other proxies.
    std::shared_ptr<IStub> stub = connection_->findStub(id_);
    // The cast of a null pointer is null, so a missing stub and a stub of another interface both
    // end in the exception below. With an IFile stub under id 7, a call through a FilemanagerProxy
    // with id 7 throws "loopback: no object is served under id 7".
    auto* typed = dynamic_cast<Stub<I>*>(stub.get());
    if (typed == nullptr || typed->object() == nullptr) {
      throw std::runtime_error("loopback: no object is served under id " + std::to_string(id_));
    }
    // Forwarding keeps the value category: a shared_ptr the proxy moved in is moved on into the
    // operation's parameter, while text and vectors stay references to the caller's own.
    return (typed->object()->*Operation)(std::forward<A>(arguments)...);
  }

 private:
  int id_;
  // Ownership runs from the proxy to the connection, to its registered stubs, to their objects. An
  // object that keeps a proxy on the connection serving it therefore closes a cycle, which lasts
  // until its stub is unregistered or the proxy is dropped.
  std::shared_ptr<ConnectionHandler> connection_;
};

// The inherited constructor takes the id and the connection, which is the form makeProxy() needs
// of every proxy class.
class FileProxy final : public Proxy<IFile> {
 public:
  using Proxy::Proxy;
  bool checkNumberAndValue(std::int32_t number, std::int64_t value) override {
    return forward<&IFile::checkNumberAndValue>(number, value);
  }
  void applyNumberToFile(std::int32_t number) override { forward<&IFile::applyNumberToFile>(number); }
};

class FilemanagerProxy final : public Proxy<IFilemanager> {
 public:
  using Proxy::Proxy;
  void applyText(const std::string& text) override { forward<&IFilemanager::applyText>(text); }
  // The result is the pointer the served object returned, not a new proxy: no stub is registered
  // for it, and calls on it go straight to that file without passing through the connection.
  std::shared_ptr<IFile> getFileByNumber(std::int32_t number) override {
    return forward<&IFilemanager::getFileByNumber>(number);
  }
  std::shared_ptr<IFile> getFileByNumberAndValue(std::int32_t number, std::int64_t value) override {
    return forward<&IFilemanager::getFileByNumberAndValue>(number, value);
  }
  std::shared_ptr<IFile> getFileByNumberTextAndValue(std::int32_t number, const std::string& text,
                                                     std::int64_t value) override {
    return forward<&IFilemanager::getFileByNumberTextAndValue>(number, text, value);
  }
  std::string getTextByNumberTextAndNumber(std::int32_t number, const std::string& text,
                                           std::int32_t otherNumber) override {
    return forward<&IFilemanager::getTextByNumberTextAndNumber>(number, text, otherNumber);
  }
  void applyNumber(std::int32_t number) override { forward<&IFilemanager::applyNumber>(number); }
  void applyOtherNumber(std::int32_t number) override { forward<&IFilemanager::applyOtherNumber>(number); }
  void applyNumbers(const std::vector<std::uint32_t>& numbers) override {
    forward<&IFilemanager::applyNumbers>(numbers);
  }
  std::string getText() override { return forward<&IFilemanager::getText>(); }
  // The caller's share is moved through to the object, so the proxy holds none afterwards. A
  // shared_ptr<void> carries no type that can be asked for, so sender and receiver must agree on
  // what it points to.
  void applyObject(std::shared_ptr<void> object) override { forward<&IFilemanager::applyObject>(std::move(object)); }
};

class FileRecoverySessionProxy final : public Proxy<IFileRecoverySession> {
 public:
  using Proxy::Proxy;
  bool checkNumber(std::int32_t number) override { return forward<&IFileRecoverySession::checkNumber>(number); }
  void applyNumberAndObject(std::int32_t number, std::shared_ptr<void> object) override {
    forward<&IFileRecoverySession::applyNumberAndObject>(number, std::move(object));
  }
};

class FileRecoveryListenerProxy final : public Proxy<IFileRecoveryListener> {
 public:
  using Proxy::Proxy;
  // Runs the listener on the notifying thread and returns only when it has finished, so a slow
  // listener holds up the notifier.
  void notifyObject(std::shared_ptr<void> object) override {
    forward<&IFileRecoveryListener::notifyObject>(std::move(object));
  }
};

class FilesRecoveredListenerProxy final : public Proxy<IFilesRecoveredListener> {
 public:
  using Proxy::Proxy;
  // The listener sees the notifier's own vector, not a copy, so it must copy whatever entries it
  // wants to keep after returning.
  void notifyRecoveredFiles(const std::vector<RecoveredFile>& files, bool finished, bool cancelled) override {
    forward<&IFilesRecoveredListener::notifyRecoveredFiles>(files, finished, cancelled);
  }
};

template <class I>
std::shared_ptr<IStub> makeStub(int id, const std::shared_ptr<ConnectionHandler>& connection,
                                std::shared_ptr<I> object) {
  auto stub = std::make_shared<Stub<I>>(id, std::move(object));
  // Registered only once fully built, since another thread may find it at once. The connection
  // takes a share of its own, so dropping the returned pointer does not end the service;
  // unregistering or replacing the id does. Without a connection the stub is still returned and
  // can be unwrapped, but no proxy can find it.
  if (connection) connection->registerStub(id, stub);
  return stub;
}

// Neither looks up the id nor registers anything, so a proxy may be made before its stub exists; a
// missing stub shows only when an operation is called. Two proxies with the same id and connection
// are separate objects that reach the same stub.
template <class P>
std::shared_ptr<IProxy> makeProxy(int id, std::shared_ptr<ConnectionHandler> connection) {
  return std::make_shared<P>(id, std::move(connection));
}

// Gives a share of the object itself, which may then outlive the stub. The result is null for an
// empty stub, for one of another interface and for an IStub implemented elsewhere, because Stub is
// local to this source.
template <class I>
std::shared_ptr<I> instanceOf(const std::shared_ptr<IStub>& stub) {
  auto* typed = dynamic_cast<Stub<I>*>(stub.get());
  return typed != nullptr ? typed->sharedObject() : nullptr;
}

}  // namespace

InterfaceBroker::InterfaceBroker() = default;

// Stubs and proxies hold no reference to the broker that made them, so they may outlive it.
InterfaceBroker::~InterfaceBroker() = default;

// The test hook in Testing.cpp finds this definition, like the other make-proxy operations, with
// dlsym under its mangled name, so it must stay visible in the library's dynamic symbols.
std::shared_ptr<IProxy> InterfaceBroker::makeFilemanagerProxy(int id, std::shared_ptr<ConnectionHandler> connection,
                                                              std::shared_ptr<InterfaceBrokers>) {
  return makeProxy<FilemanagerProxy>(id, std::move(connection));
}

// The first pointer and the brokers are not used. The stub keeps no reference to the connection,
// so registering it there makes no cycle by itself.
std::shared_ptr<IStub> InterfaceBroker::makeFilemanagerStub(void*, int id,
                                                            std::shared_ptr<ConnectionHandler> connection,
                                                            std::shared_ptr<InterfaceBrokers>,
                                                            std::shared_ptr<IFilemanager> object) {
  return makeStub(id, connection, std::move(object));
}

std::shared_ptr<IFilemanager> InterfaceBroker::getFilemanagerInstance(std::shared_ptr<IStub> stub) {
  return instanceOf<IFilemanager>(stub);
}

std::shared_ptr<IProxy> InterfaceBroker::makeFileRecoveryListenerProxy(int id,
                                                                       std::shared_ptr<ConnectionHandler> connection,
                                                                       std::shared_ptr<InterfaceBrokers>) {
  return makeProxy<FileRecoveryListenerProxy>(id, std::move(connection));
}

std::shared_ptr<IStub> InterfaceBroker::makeFileRecoveryListenerStub(void*, int id,
                                                                     std::shared_ptr<ConnectionHandler> connection,
                                                                     std::shared_ptr<InterfaceBrokers>,
                                                                     std::shared_ptr<IFileRecoveryListener> object) {
  return makeStub(id, connection, std::move(object));
}

// A stub of another interface, say a session's, gives null here rather than an exception, so
// callers must check the result.
std::shared_ptr<IFileRecoveryListener> InterfaceBroker::getFileRecoveryListenerInstance(std::shared_ptr<IStub> stub) {
  return instanceOf<IFileRecoveryListener>(stub);
}

std::shared_ptr<IProxy> InterfaceBroker::makeFileRecoverySessionProxy(int id,
                                                                      std::shared_ptr<ConnectionHandler> connection,
                                                                      std::shared_ptr<InterfaceBrokers>) {
  return makeProxy<FileRecoverySessionProxy>(id, std::move(connection));
}

std::shared_ptr<IStub> InterfaceBroker::makeFileRecoverySessionStub(void*, int id,
                                                                    std::shared_ptr<ConnectionHandler> connection,
                                                                    std::shared_ptr<InterfaceBrokers>,
                                                                    std::shared_ptr<IFileRecoverySession> object) {
  return makeStub(id, connection, std::move(object));
}

std::shared_ptr<IFileRecoverySession> InterfaceBroker::getFileRecoverySessionInstance(std::shared_ptr<IStub> stub) {
  return instanceOf<IFileRecoverySession>(stub);
}

std::shared_ptr<IProxy> InterfaceBroker::makeFilesRecoveredListenerProxy(int id,
                                                                         std::shared_ptr<ConnectionHandler> connection,
                                                                         std::shared_ptr<InterfaceBrokers>) {
  return makeProxy<FilesRecoveredListenerProxy>(id, std::move(connection));
}

std::shared_ptr<IStub> InterfaceBroker::makeFilesRecoveredListenerStub(
    void*, int id, std::shared_ptr<ConnectionHandler> connection, std::shared_ptr<InterfaceBrokers>,
    std::shared_ptr<IFilesRecoveredListener> object) {
  return makeStub(id, connection, std::move(object));
}

std::shared_ptr<IFilesRecoveredListener> InterfaceBroker::getFilesRecoveredListenerInstance(
    std::shared_ptr<IStub> stub) {
  return instanceOf<IFilesRecoveredListener>(stub);
}

std::shared_ptr<IProxy> InterfaceBroker::makeFileProxy(int id, std::shared_ptr<ConnectionHandler> connection,
                                                       std::shared_ptr<InterfaceBrokers>) {
  return makeProxy<FileProxy>(id, std::move(connection));
}

// For example, after a file is served here under id 3, checkNumberAndValue(1, 2) on a proxy made
// for id 3 on the same connection finds this stub and calls checkNumberAndValue(1, 2) on that
// file.
std::shared_ptr<IStub> InterfaceBroker::makeFileStub(void*, int id, std::shared_ptr<ConnectionHandler> connection,
                                                     std::shared_ptr<InterfaceBrokers>, std::shared_ptr<IFile> object) {
  return makeStub(id, connection, std::move(object));
}

// Returns the very pointer that was given to makeFileStub(), not a proxy for it.
std::shared_ptr<IFile> InterfaceBroker::getFileInstance(std::shared_ptr<IStub> stub) { return instanceOf<IFile>(stub); }

}  // namespace qel::iface::filemanageri
