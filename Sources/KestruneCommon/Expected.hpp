// Expected<T, E>: a value or the error that kept it from being made. Both
// programs report failures as values of this type.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace kestrune {

/// Either a value or an error, never both. Modelled on llvm::Expected but
/// without the must-check machinery: test it with `if (!x) return x.error();`.
template <class T, class E>
class [[nodiscard]] Expected {
 public:
  Expected(const T& value) : storage_(std::in_place_index<0>, value) {}
  Expected(T&& value) : storage_(std::in_place_index<0>, std::move(value)) {}
  Expected(const E& error) : storage_(std::in_place_index<1>, error) {}
  Expected(E&& error) : storage_(std::in_place_index<1>, std::move(error)) {}
  /// Converting constructor so a string literal or a convertible value can be returned directly.
  template <class U,
            std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
                                 !std::is_same_v<std::decay_t<U>, E> && !std::is_same_v<std::decay_t<U>, Expected>,
                             int> = 0>
  Expected(U&& value) : storage_(std::in_place_index<0>, T(std::forward<U>(value))) {}

  bool hasValue() const { return storage_.index() == 0; }
  explicit operator bool() const { return hasValue(); }

  T& operator*() { assert(hasValue()); return std::get<0>(storage_); }
  const T& operator*() const { assert(hasValue()); return std::get<0>(storage_); }
  T* operator->() { return &**this; }
  const T* operator->() const { return &**this; }
  const E& error() const { assert(!hasValue()); return std::get<1>(storage_); }

 private:
  std::variant<T, E> storage_;
};

/// Success without a value.
struct Ok {
  friend bool operator==(Ok, Ok) { return true; }
};
template <class E>
using Status = Expected<Ok, E>;

}  // namespace kestrune
