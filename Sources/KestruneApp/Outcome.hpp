// Outcome<T>: a value, or the reason it could not be made. Every part of the
// app reports failure this way; the reason becomes a reply's "error" or the
// renderer's "error:" line. Outcome<> is success without a value.
#pragma once

#include <string>

#include "KestruneCommon/Expected.hpp"

namespace kestrune::app {

/// The reason carried by a failed Outcome, kept apart from T so that
/// Outcome<std::string> stays unambiguous.
struct Failure {
  std::string reason;
};

template <class T = Ok>
class [[nodiscard]] Outcome : public Expected<T, Failure> {
 public:
  using Expected<T, Failure>::Expected;
  const std::string& reason() const { return this->error().reason; }
};

}  // namespace kestrune::app
