// The reason of a failed Outcome for a test's message; empty on success.
#pragma once

#include <string>

#include "Outcome.hpp"

namespace kestrune::test {

template <class T>
std::string reasonOf(const app::Outcome<T>& outcome) {
  return outcome ? std::string() : outcome.reason();
}

}  // namespace kestrune::test
