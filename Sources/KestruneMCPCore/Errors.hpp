// ToolError, the one failure value a tool can end with, carried by
// Expected<T> (errors travel as values here).
#pragma once

#include "KestruneCommon/Expected.hpp"

#include <string>
#include <utility>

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

/// In the helper a failure is a ToolError unless a declaration says otherwise.
template <class T, class E = ToolError>
class Expected;

}  // namespace kestrune
