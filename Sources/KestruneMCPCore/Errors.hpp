// ToolError, the one failure value a tool can end with, and Expected<T, E>,
// the value-or-error type that carries it (errors travel as values here).
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace kestrune {

/// The sentence the client sees when a tool fails. Callers never inspect it
/// beyond its message.
struct ToolError {
  std::string message;

  explicit ToolError(std::string text) : message(std::move(text)) {}

  /// "Invalid arguments: " + m.
  static ToolError invalid(const std::string& m);
  /// The update-the-app message naming `feature`.
  static ToolError needsUpdate(const std::string& feature);
  /// Shared constants; made once, read-only afterwards.
  static const ToolError& notRunning();
  static const ToolError& tokenRejected();
  static const ToolError& timedOut();

  const std::string& description() const { return message; }
  friend bool operator==(const ToolError& a, const ToolError& b) { return a.message == b.message; }
};

/// Either a value or an error, never both. Modelled on llvm::Expected but
/// without the must-check machinery: test it with `if (!x) return x.error();`.
template <class T, class E = ToolError>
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
template <class E = ToolError>
using Status = Expected<Ok, E>;

}  // namespace kestrune
