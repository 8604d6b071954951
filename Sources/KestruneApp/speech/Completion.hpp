// Completion: a value that one thread hands, once, to whoever waits for it.
// Unlike a std::future, a waiter can give up when its stop token is
// requested (a request handler whose client has left).
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace kestrune::app {

template <class T>
class Completion {
 public:
  /// The first value set wins; later ones are ignored.
  void set(T value) {
    {
      std::lock_guard lock(mutex_);
      if (value_) return;
      value_.emplace(std::move(value));
    }
    ready_.notify_all();
  }

  /// The value once it is set, or nothing when `stop` is requested first.
  std::optional<T> wait(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, stop, [this] { return value_.has_value(); });
    return value_;
  }

  /// The value once it is set.
  T wait() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return value_.has_value(); });
    return *value_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::optional<T> value_;  ///< guarded by mutex_
};

}  // namespace kestrune::app
