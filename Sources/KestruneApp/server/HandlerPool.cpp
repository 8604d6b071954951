#include "server/HandlerPool.hpp"

#include <system_error>
#include <utility>

namespace kestrune::app {

HandlerPool::HandlerPool(std::size_t maximumThreads) : maximumThreads_(maximumThreads == 0 ? 1 : maximumThreads) {}

HandlerPool::~HandlerPool() { stop(); }

void HandlerPool::submit(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (quit_) return;
  tasks_.push_back(std::move(task));
  if (tasks_.size() > idle_ && threads_.size() < maximumThreads_) {
    try {
      threads_.emplace_back([this] { run(); });
      return;
    } catch (const std::system_error&) {
      // Out of threads: the task waits for one that is running.
    }
  }
  wake_.notify_one();
}

void HandlerPool::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
    dropped.swap(tasks_);
  }
  wake_.notify_all();
  // Destroyed outside the lock: a task's captures may take locks of their own.
}

void HandlerPool::stop() {
  close();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& thread : threads) thread.join();
}

void HandlerPool::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return quit_ || !tasks_.empty(); });
    --idle_;
    if (quit_) return;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // its captures go before the lock is taken again
    lock.lock();
  }
}

}  // namespace kestrune::app
