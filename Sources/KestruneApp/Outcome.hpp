// Outcome<T>: a value, or the reason it could not be made. The app's parts
// return failures as values; the renderer's reason becomes its "error:" line.
#pragma once

#include <string>

#include "Errors.hpp"

namespace kestrune::app {

/// The reason carried by a failed Outcome, kept apart from T so that
/// Outcome<std::string> stays unambiguous.
struct Failure {
  std::string reason;
};

/// The helper's Expected with a Failure, and the reason at hand.
template <class T>
class [[nodiscard]] Outcome : public Expected<T, Failure> {
 public:
  using Expected<T, Failure>::Expected;
  const std::string& reason() const { return this->error().reason; }
};

}  // namespace kestrune::app
