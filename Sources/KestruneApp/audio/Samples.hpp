// Speech audio as every part of the app passes it around: mono signed
// 16-bit samples at one rate, delivered to a sink as they are made.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace kestrune::app {

/// The rate of all speech audio in the app, in samples per second.
inline constexpr int speechSampleRate = 22050;

/// Receives samples as they are made; returning false stops the producer
/// early (that is not a failure).
using AudioSink = std::function<bool(std::span<const std::int16_t>)>;

}  // namespace kestrune::app
