#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kestrune::app {

/// Converts a whole block of mono 16-bit samples from `fromRate` to `toRate`
/// (libswresample's band-limited filter). An empty result when it cannot.
std::vector<std::int16_t> resample(std::span<const std::int16_t> samples, int fromRate, int toRate);

}  // namespace kestrune::app
