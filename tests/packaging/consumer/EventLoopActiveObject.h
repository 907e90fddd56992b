// How a host that already runs event loops gives them to the broker: an IActiveObject that posts
// onto a loop it does not own. EventLoop stands for the host's loop (a GUI or reactor loop, say);
// EventLoopActiveObject is all the adapter a host writes.
#pragma once

#include <qel_filemanageri_ao/dispatch/Action.h>
#include <qel_filemanageri_ao/external/IActiveObject.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace host {

// The host's event loop: run() runs posted tasks in order on the calling thread until quit().
// post() and quit() may be called from any thread; post() returns false once quit() was called.
class EventLoop {
 public:
  bool post(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (quitting_) return false;
    tasks_.push_back(std::move(task));
    wake_.notify_one();
    return true;
  }

  // Runs tasks until quit() and then those still queued, so releases posted earlier still run.
  void run() {
    owner_.store(std::this_thread::get_id());
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return quitting_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // what the task holds goes here, on the loop's thread
      lock.lock();
    }
  }

  void quit() {
    std::lock_guard<std::mutex> lock(mutex_);
    quitting_ = true;
    wake_.notify_one();
  }

  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tasks_.size();
  }

  // True on the thread in run(); before run() on none.
  bool isCurrentThread() const { return owner_.load() == std::this_thread::get_id(); }

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool quitting_ = false;
  std::atomic<std::thread::id> owner_{};
};

// The adapter: every item the broker posts becomes a task of the host's loop.
class EventLoopActiveObject final : public qel::iface::ao::IActiveObject {
 public:
  explicit EventLoopActiveObject(EventLoop& loop) : loop_(loop) {}

  void start() override {}                    // the host runs its loop itself
  void shutdown() override { loop_.quit(); }  // queued tasks still run, then run() returns

  void postAction(std::shared_ptr<qel::iface::ao::IAction> action) override {
    // What leaves execute() is a notification's exception, of any type (a waited call's goes to
    // its caller): nobody waits for it, and nothing may leave the loop's task.
    bool posted = loop_.post([action = std::move(action)] {
      try {
        action->execute();
      } catch (const std::exception& e) {
        std::cerr << "a posted call threw: " << e.what() << '\n';
      } catch (...) {
        std::cerr << "a posted call threw an exception of another type\n";
      }
    });
    if (!posted) throw std::runtime_error("the host's event loop has quit");
  }

  bool postFunction(const std::function<void()>& function) noexcept override {
    try {
      return loop_.post(function);
    } catch (...) {  // out of memory: the function is not queued
      return false;
    }
  }

  std::size_t queuedItems() const override { return loop_.size(); }
  bool isCurrentThread() const override { return loop_.isCurrentThread(); }

 private:
  EventLoop& loop_;
};

}  // namespace host
