// Per-call cancellation (RequestContext) and the one-value hand-over between
// threads with a time-out (Handoff). Both are safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace kestrune {

class RequestContext {
 public:
  using Handler = std::function<void()>;

  bool isCancelled() const;
  /// Sets the flag once and runs the registered handlers, in registration
  /// order, on the calling thread, outside the lock. A second call does nothing.
  void cancel();
  /// Keeps `handler` for a later cancel, or runs it at once (on this thread,
  /// before returning) when the context is already cancelled.
  void onCancel(Handler handler);

 private:
  mutable std::mutex lock_;
  bool cancelled_ = false;          // guarded by lock_
  std::vector<Handler> handlers_;   // guarded by lock_
};

/// Hands one value from a producing thread to a thread that waits for it.
/// `put` may come before or after `wait`; the value is kept, not consumed.
template <class T>
class Handoff {
 public:
  void put(T value) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      value_ = std::move(value);
      ++signals_;
    }
    signalled_.notify_all();
  }

  /// Waits until a put signals (consuming one signal) or `timeout` passes,
  /// then returns the stored value, if any.
  std::optional<T> wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(lock_);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    if (signalled_.wait_until(guard, deadline, [&] { return signals_ > 0; })) --signals_;
    return value_;
  }

 private:
  std::mutex lock_;
  std::condition_variable signalled_;
  int signals_ = 0;           // guarded by lock_: the semaphore count
  std::optional<T> value_;    // guarded by lock_
};

}  // namespace kestrune
