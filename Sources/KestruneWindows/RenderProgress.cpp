/*
 * Turns a render progress text into a fraction from 0 to 1. A number just before the last percent
 * sign is used first. Failing that, a "done/total" pair counts the done item as still in progress.
 * Any other text gives nullopt.
 */
#include "RenderProgress.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace kestrune::windows {
namespace {

/// The number that ends at `end` (exclusive) in `text`, digits and one dot.
std::optional<double> numberBefore(std::string_view text, std::size_t end) {
  std::size_t start = end;
  while (start > 0 && (std::isdigit(static_cast<unsigned char>(text[start - 1])) || text[start - 1] == '.')) --start;
  double value = 0;
  const auto [ptr, ec] = std::from_chars(text.data() + start, text.data() + end, value);
  // An empty run or one that does not parse to its end, such as "1.2.3", gives nullopt.
  if (ec != std::errc() || ptr != text.data() + end || start == end) return std::nullopt;
  return value;
}

std::optional<double> numberAfter(std::string_view text, std::size_t start) {
  double value = 0;
  const auto [ptr, ec] = std::from_chars(text.data() + start, text.data() + text.size(), value);
  if (ec != std::errc() || ptr == text.data() + start) return std::nullopt;
  return value;
}

}  // namespace

std::optional<double> renderFraction(std::string_view progress) {
  if (const auto percent = progress.rfind('%'); percent != std::string_view::npos) {
    // "Rendering 42.5%" gives 0.425; values over 100 are clamped to 1.
    if (const auto p = numberBefore(progress, percent)) return std::clamp(*p / 100.0, 0.0, 1.0);
  }
  if (const auto slash = progress.find('/'); slash != std::string_view::npos) {
    const auto done = numberBefore(progress, slash);
    const auto total = numberAfter(progress, slash + 1);
    // "3/10" gives (3 - 1) / 10 = 0.2; a total of 0 gives nullopt.
    if (done && total && *total > 0) return std::clamp((*done - 1) / *total, 0.0, 1.0);
  }
  return std::nullopt;
}

}  // namespace kestrune::windows
