// Outcome<T>: a value, or the reason it could not be made. The renderer's
// parts return failures as values; the reason becomes its "error:" line.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace kestrune::app {

/// The reason carried by a failed Outcome, kept apart from T so that
/// Outcome<std::string> stays unambiguous.
struct Failure {
  std::string reason;
};

template <class T>
class [[nodiscard]] Outcome {
 public:
  Outcome(T value) : storage_(std::in_place_index<0>, std::move(value)) {}
  Outcome(Failure failure) : storage_(std::in_place_index<1>, std::move(failure)) {}

  bool hasValue() const { return storage_.index() == 0; }
  explicit operator bool() const { return hasValue(); }

  T& operator*() {
    assert(hasValue());
    return std::get<0>(storage_);
  }
  const T& operator*() const {
    assert(hasValue());
    return std::get<0>(storage_);
  }
  T* operator->() { return &**this; }
  const T* operator->() const { return &**this; }
  const std::string& reason() const {
    assert(!hasValue());
    return std::get<1>(storage_).reason;
  }

 private:
  std::variant<T, Failure> storage_;
};

}  // namespace kestrune::app
