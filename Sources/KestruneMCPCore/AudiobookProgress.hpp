// Reading the renderer's progress lines and wording its failures.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::AudiobookProgress {

struct Update {
  double percent = 0;  // of the whole book, 0 to 100
  std::string message;
  friend bool operator==(const Update&, const Update&) = default;
};

/// The update of a line holding "ch N/M P%", or nothing.
std::optional<Update> parse(std::string_view line);

/// The user-facing reason for a failed render, from its exit status and its
/// last output lines (oldest first).
std::string failureMessage(std::int32_t status, const std::deque<std::string>& tail);

}  // namespace kestrune::AudiobookProgress
