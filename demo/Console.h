// What the demo host prints with, and the few tools it synchronises with.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>

namespace demo {

// The name of the calling thread as the demo calls it ("main", "client-1", "stub active object",
// ...). Each thread sets its own name once, first thing; only that thread reads it.
inline std::string& threadName() {
  thread_local std::string name = "unnamed thread";
  return name;
}

// Prints one whole line, prefixed with the name of the calling thread. Lines of different threads
// never mix; their order across threads is whatever the threads' order was.
template <class... Parts>
void say(const Parts&... parts) {
  static std::mutex mutex;
  std::ostringstream line;
  line << "[" << threadName() << "] ";
  (line << ... << parts);
  line << '\n';
  std::lock_guard<std::mutex> lock(mutex);
  std::cout << line.str() << std::flush;
}

// Counts what went wrong; the demo's exit code is non-zero when anything did.
inline std::atomic<int>& failures() {
  static std::atomic<int> count{0};
  return count;
}

// Records a failure (and says so) when `condition` is false. May be called from any thread.
inline bool check(bool condition, const std::string& what) {
  if (!condition) {
    failures().fetch_add(1);
    say("FAILED: ", what);
  }
  return condition;
}

// A one-shot gate: wait() blocks until open() is called, but at most for a generous bound, so a
// mistake shows as a failure instead of a hang. Any thread may call either operation.
class Latch {
 public:
  // Notifies under the lock: a waiter may destroy the latch as soon as wait() returns.
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cond_.notify_all();
  }

  // Returns true when the latch was opened, false when the bound ran out first.
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::seconds(5), [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool open_ = false;  // guarded by mutex_
};

}  // namespace demo
