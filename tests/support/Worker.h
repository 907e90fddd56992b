// A thread of the test's that runs the jobs it is handed, one at a time: a host's own thread that
// a loop is run on, in turn with others.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/Bounded.h"

namespace qel::testing {

// A thread of the test's that runs the jobs handed to it, one at a time, in order.
// Threads: the test's thread hands jobs over and destroys it. Blocking: the gate start() returns
// is waited for with a bound. Destruction: ends the thread once its jobs are done.
class Worker {
 public:
  Worker() : thread_([this] { serve(); }) {}
  ~Worker() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Starts `job` on the thread; the returned gate opens when it has ended.
  std::shared_ptr<Gate> start(std::function<void()> job) {
    auto done = std::make_shared<Gate>();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back([job = std::move(job), done] {
        job();
        done->open();
      });
    }
    wake_.notify_all();
    return done;
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  void serve() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return quit_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.erase(jobs_.begin());
      }
      job();
    }
  }

  std::mutex mutex_;  // guards jobs_ and quit_
  std::condition_variable wake_;
  std::vector<std::function<void()>> jobs_;
  bool quit_ = false;
  std::thread thread_;
};

}  // namespace qel::testing
