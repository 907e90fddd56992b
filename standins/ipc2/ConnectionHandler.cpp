/*
 * Keeps the table from ids to stubs in which loopback proxies look up their target, with one mutex
 * held for each lookup or change.
 */
#include "external/ConnectionHandler.h"

#include <utility>

namespace qel::proglibs::ipc2 {

ConnectionHandler::ConnectionHandler() = default;

ConnectionHandler::~ConnectionHandler() = default;

void ConnectionHandler::registerStub(int id, std::shared_ptr<IStub> stub) {
  std::shared_ptr<IStub> replaced;
  std::lock_guard<std::mutex> lock(mutex_);
  auto& slot = stubs_[id];
  replaced = std::exchange(slot, std::move(stub));
  // `replaced` is declared before the lock, so it is released after the lock is dropped.
}

void ConnectionHandler::unregisterStub(int id) {
  // Declared before the lock for the same reason as in registerStub(): the last release may
  // destroy the served object, whose destructor can then call this handler without deadlock.
  std::shared_ptr<IStub> removed;
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = stubs_.find(id);
  if (found == stubs_.end()) return;
  removed = std::move(found->second);
  stubs_.erase(found);
}

std::shared_ptr<IStub> ConnectionHandler::findStub(int id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = stubs_.find(id);
  // The share is copied under the lock, so it stays valid after a later unregisterStub().
  return found == stubs_.end() ? nullptr : found->second;
}

}  // namespace qel::proglibs::ipc2
