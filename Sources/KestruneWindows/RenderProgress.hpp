// The share done of a render, read from the renderer's progress line.
#pragma once

#include <optional>
#include <string_view>

namespace kestrune::windows {

/// From "ch <i>/<n> <p>%": p / 100, clamped to [0, 1]. A line without a
/// percentage but with "<i>/<n>" gives (i - 1) / n; anything else, nothing.
std::optional<double> renderFraction(std::string_view progress);

}  // namespace kestrune::windows
