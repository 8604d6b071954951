// HandlerPool: the threads that run request handlers, started as requests
// need them up to a cap and kept until stop().
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrune::app {

class HandlerPool {
 public:
  explicit HandlerPool(std::size_t maximumThreads);
  /// stop()
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  /// Runs `task` on an idle thread, a new one while fewer than the cap run,
  /// or else on the first thread that frees up. Ignored after stop().
  void submit(std::function<void()> task);
  /// Drops the tasks not yet started and lets no other start; the running
  /// ones go on. Idempotent.
  void close();
  /// close(), then waits for the running tasks and joins every thread.
  /// Idempotent.
  void stop();

 private:
  void run();

  const std::size_t maximumThreads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;  ///< guarded by mutex_
  std::size_t idle_ = 0;                     ///< guarded by mutex_; threads waiting for a task
  bool quit_ = false;                        ///< guarded by mutex_
  std::vector<std::thread> threads_;         ///< guarded by mutex_ until stop() takes them
};

}  // namespace kestrune::app
