// A host's own kind of active object that serves its items on a thread it shares with others.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

#include "activeobjects/ReferenceActiveObject.h"
#include "dispatch/WaitRegistry.h"
#include "external/IActiveObject.h"

namespace qel::testing {

// Several of these serve their items on one thread, a reference active object's, and none tells
// the wait registry which thread that is (no waits::LoopThread), as a host's own facades over its
// own loop would. Counts the actions posted to it.
// Threads: as IActiveObject: any operation from any thread. Ownership: shares the reference
// active object with the others on its thread. Destruction: does nothing to the thread (the
// registry forgets where its items ran); items queued there still run. A test may derive from it
// to tell the registry the thread.
class SharedThreadActiveObject : public iface::ao::IActiveObject {
 public:
  explicit SharedThreadActiveObject(std::shared_ptr<iface::ao::ReferenceActiveObject> thread)
      : thread_(std::move(thread)) {}
  // Its thread lives on: the registry forgets where its items ran, as an active object must.
  ~SharedThreadActiveObject() override { iface::ao::waits::forgetName(this); }

  void start() override {}
  void shutdown() override {}
  void postAction(std::shared_ptr<iface::ao::IAction> action) override {
    ++posted;
    thread_->postAction(std::move(action));
  }
  std::size_t queuedItems() const override { return thread_->queuedItems(); }
  bool postFunction(const std::function<void()>& function) noexcept override { return thread_->postFunction(function); }
  bool isCurrentThread() const override { return thread_->isCurrentThread(); }

  std::atomic<std::size_t> posted{0};

 private:
  std::shared_ptr<iface::ao::ReferenceActiveObject> thread_;
};

}  // namespace qel::testing
