#include "Queues.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <system_error>
#include <utility>

namespace kestrune {

void TaskGroup::enter() {
  std::lock_guard<std::mutex> guard(lock_);
  ++count_;
}

void TaskGroup::leave() {
  // Notify under the lock: a waiter that sees zero may destroy the group as
  // soon as it gets the lock back.
  std::lock_guard<std::mutex> guard(lock_);
  if (--count_ == 0) zero_.notify_all();
}

bool TaskGroup::wait(std::optional<std::chrono::milliseconds> timeout) {
  std::unique_lock<std::mutex> guard(lock_);
  auto isZero = [&] { return count_ == 0; };
  if (!timeout) {
    zero_.wait(guard, isZero);
    return true;
  }
  auto deadline = std::chrono::steady_clock::now() + std::max(*timeout, std::chrono::milliseconds::zero());
  return zero_.wait_until(guard, deadline, isZero);
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  ready_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void SerialQueue::submit(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    tasks_.push_back(std::move(task));
    if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
  }
  ready_.notify_one();
}

void SerialQueue::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> guard(lock_);
      ready_.wait(guard, [&] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;  // stopping, and everything queued has run
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

ConcurrentQueue::~ConcurrentQueue() { running_.wait(std::nullopt); }

void ConcurrentQueue::submit(std::function<void()> task) {
  running_.enter();
  auto work = std::make_shared<std::function<void()>>(std::move(task));
  auto body = [this, work] {
    (*work)();
    *work = nullptr;  // release what the task holds before the count drops
    running_.leave();
  };
  try {
    std::thread(body).detach();
  } catch (const std::system_error&) {
    // No thread to be had: run it here rather than lose the call.
    body();
  }
}

}  // namespace kestrune
