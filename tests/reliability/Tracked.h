// What the tests of destruction track: where each implementation and IPC proxy was destroyed and
// notified, and the binding library's proxy hook that hands out IPC proxies which record it.
//
// Header-only. What is here:
// - Ledger: the threads each named event happened on.
// - TrackedFile, TrackedListener: a host's implementations that record their destruction.
// - TrackedFileProxy, TrackedListenerProxy: IPC proxies forwarding over the loopback, recording
//   their destruction.
// - TrackedProxies: makes the binding library hand out those proxies while alive.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "external/ConnectionHandler.h"
#include "external/IFile.h"
#include "external/IFileRecoveryListener.h"
#include "external/InterfaceBroker.h"
#include "standins/filemanageri/Testing.h"
#include "tests/support/Bounded.h"

namespace qel::testing {

using iface::filemanageri::IFile;
using iface::filemanageri::IFileRecoveryListener;
using iface::filemanageri::InterfaceBroker;
using proglibs::ipc2::ConnectionHandler;
using proglibs::ipc2::IProxy;
using proglibs::ipc2::IStub;

// Where each tracked object was destroyed. Shared by the objects it tracks, so it outlives them.
class Ledger {
 public:
  // Records that `name` happened (was destroyed, was notified) on the calling thread.
  void record(const std::string& name) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      destructions_[name].push_back(std::this_thread::get_id());
    }
    if (hook) hook(name);
  }
  // Called with every record, outside the lock; set before anything is recorded.
  std::function<void(const std::string&)> hook;
  // The threads `name` happened on, in order.
  std::vector<std::thread::id> threadsOf(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = destructions_.find(name);
    return found == destructions_.end() ? std::vector<std::thread::id>{} : found->second;
  }
  // Waits until `name` was destroyed at least once; false when the bound ran out.
  bool waitFor(const std::string& name) const {
    return waitUntil([&] { return !threadsOf(name).empty(); });
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::thread::id>> destructions_;  // guarded by mutex_
};

// A host's file: records its destruction. Its check may be told to wait for a gate first.
class TrackedFile final : public IFile {
 public:
  TrackedFile(std::string name, std::shared_ptr<Ledger> ledger) : name_(std::move(name)), ledger_(std::move(ledger)) {}
  ~TrackedFile() override {
    ledger_->record(name_);
    if (!onDestroy) return;
    try {
      ledger_->record(name_ + (onDestroy() ? " called back" : " called back in vain"));
    } catch (...) {
      ledger_->record(name_ + " called back and got an exception");
    }
  }
  bool checkNumberAndValue(std::int32_t number, std::int64_t value) override {
    entered.open();
    if (hold && !hold->wait()) return false;
    if (onCheck && !onCheck()) return false;
    if (onChain && !onChain(number)) return false;
    return number == value;
  }
  void applyNumberToFile(std::int32_t) override {}

  std::shared_ptr<Gate> hold;                 // set before the file is served
  std::function<bool()> onCheck;              // likewise: called by the check, which fails unless it is true
  std::function<bool(std::int32_t)> onChain;  // likewise, after onCheck, with the check's number
  std::function<bool()> onDestroy;            // likewise: called by the destructor, which records its result
  Gate entered;

 private:
  std::string name_;
  std::shared_ptr<Ledger> ledger_;
};

// A host's listener: records its destruction and each notification, after running a hook of the
// test's with it.
class TrackedListener final : public IFileRecoveryListener {
 public:
  TrackedListener(std::string name, std::shared_ptr<Ledger> ledger)
      : name_(std::move(name)), ledger_(std::move(ledger)) {}
  ~TrackedListener() override { ledger_->record(name_ + (inCall ? " in its call" : "")); }
  void notifyObject(std::shared_ptr<void>) override {
    inCall = true;
    if (onNotify) onNotify();
    ledger_->record(name_ + " notified");  // after the hook: a listener destroyed in its call is caught
    inCall = false;
  }

  std::function<void()> onNotify;  // set before the listener is served

 private:
  bool inCall = false;  // only touched on the listener's active object's thread
  std::string name_;
  std::shared_ptr<Ledger> ledger_;
};

// The IPC proxy the binding library hands to the broker, made by the tests' proxy hook: it
// forwards like the loopback proxy does, to the object of the stub registered under its id, and
// records its own destruction.
template <class I>
class TrackedIpcProxyBase : public IProxy, public I {
 public:
  TrackedIpcProxyBase(int id, std::shared_ptr<ConnectionHandler> connection, std::shared_ptr<Ledger> ledger)
      : id_(id), connection_(std::move(connection)), ledger_(std::move(ledger)) {}
  ~TrackedIpcProxyBase() override {
    ledger_->record("ipc proxy " + std::to_string(id_) + (inCall > 0 ? " in its call" : ""));
  }
  int objectId() const override { return id_; }
  std::shared_ptr<ConnectionHandler> connectionHandler() const override { return connection_; }

 protected:
  // The object the stub under the id serves, held for the length of a call.
  std::shared_ptr<I> target() {
    std::shared_ptr<IStub> stub = connection_->findStub(id_);
    InterfaceBroker plain;
    std::shared_ptr<I> object;
    if constexpr (std::is_same_v<I, IFile>) object = plain.getFileInstance(stub);
    if constexpr (std::is_same_v<I, IFileRecoveryListener>) object = plain.getFileRecoveryListenerInstance(stub);
    if (!object) throw std::runtime_error("no object is served under id " + std::to_string(id_));
    return object;
  }
  // Marks a call in flight; counts the forwarded calls after each has returned, as a real proxy
  // reads its reply.
  struct CallScope {
    explicit CallScope(TrackedIpcProxyBase& proxy) : proxy(proxy) { ++proxy.inCall; }
    ~CallScope() {
      --proxy.inCall;
      ++proxy.forwarded;
    }
    TrackedIpcProxyBase& proxy;
  };
  std::atomic<int> inCall{0};
  std::atomic<int> forwarded{0};

 private:
  int id_;
  std::shared_ptr<ConnectionHandler> connection_;
  std::shared_ptr<Ledger> ledger_;
};

class TrackedFileProxy final : public TrackedIpcProxyBase<IFile> {
 public:
  using TrackedIpcProxyBase::TrackedIpcProxyBase;
  bool checkNumberAndValue(std::int32_t number, std::int64_t value) override {
    CallScope scope(*this);
    return target()->checkNumberAndValue(number, value);
  }
  void applyNumberToFile(std::int32_t number) override {
    CallScope scope(*this);
    target()->applyNumberToFile(number);
  }
};

class TrackedListenerProxy final : public TrackedIpcProxyBase<IFileRecoveryListener> {
 public:
  using TrackedIpcProxyBase::TrackedIpcProxyBase;
  void notifyObject(std::shared_ptr<void> object) override {
    CallScope scope(*this);
    target()->notifyObject(std::move(object));
  }
};

// Makes the binding library hand out tracked IPC proxies while alive, each on the connection
// given for its id (or on the one connection given for all).
class TrackedProxies {
 public:
  using Connections = std::map<int, std::weak_ptr<ConnectionHandler>>;
  TrackedProxies(const std::shared_ptr<ConnectionHandler>& connection, std::shared_ptr<Ledger> ledger)
      : TrackedProxies(Connections{{-1, connection}}, std::move(ledger)) {}
  TrackedProxies(Connections connections, std::shared_ptr<Ledger> ledger) {
    iface::filemanageri::testing::setProxyFactoryForTesting(
        [connections = std::move(connections), ledger = std::move(ledger)](const std::string& name,
                                                                           int id) -> std::shared_ptr<IProxy> {
          auto found = connections.find(id);
          auto connection = (found != connections.end() ? found->second : connections.begin()->second).lock();
          if (name == "IFile") return std::make_shared<TrackedFileProxy>(id, std::move(connection), ledger);
          return std::make_shared<TrackedListenerProxy>(id, std::move(connection), ledger);
        });
  }
  ~TrackedProxies() { iface::filemanageri::testing::setProxyFactoryForTesting(nullptr); }
  TrackedProxies(const TrackedProxies&) = delete;
  TrackedProxies& operator=(const TrackedProxies&) = delete;
};

}  // namespace qel::testing
