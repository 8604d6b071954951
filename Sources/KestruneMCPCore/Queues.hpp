// The two tool-call queues and the in-flight counter.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace kestrune {

/// Counts work in flight; waits until the count is zero.
class TaskGroup {
 public:
  void enter();
  void leave();
  /// Blocks until the count is zero or `timeout` has passed (no limit
  /// without one). Returns true when the count reached zero.
  bool wait(std::optional<std::chrono::milliseconds> timeout);

 private:
  std::mutex lock_;
  std::condition_variable zero_;
  long count_ = 0;  // guarded by lock_
};

/// Runs submitted tasks one at a time, in submission order, on one worker
/// thread that is started on first use. The destructor lets queued tasks
/// finish and joins the worker.
class SerialQueue {
 public:
  SerialQueue() = default;
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;
  ~SerialQueue();

  void submit(std::function<void()> task);

 private:
  void run();

  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;  // guarded by lock_
  bool stopping_ = false;                    // guarded by lock_
  std::thread worker_;                       // started under lock_ on first submit
};

/// Runs every submitted task at once on a thread of its own (tool calls are
/// few and long, so nothing is ever serialised). The destructor waits for
/// running tasks.
class ConcurrentQueue {
 public:
  ConcurrentQueue() = default;
  ConcurrentQueue(const ConcurrentQueue&) = delete;
  ConcurrentQueue& operator=(const ConcurrentQueue&) = delete;
  ~ConcurrentQueue();

  void submit(std::function<void()> task);

 private:
  TaskGroup running_;
};

}  // namespace kestrune
