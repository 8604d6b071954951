// Speech audio as every part of the app passes it around: mono signed
// 16-bit samples at one rate, delivered to a sink as they are made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace kestrune::app {

/// The rate of all speech audio in the app, in samples per second.
inline constexpr int speechSampleRate = 22050;

/// Receives samples as they are made; returning false stops the producer
/// early (that is not a failure).
using AudioSink = std::function<bool(std::span<const std::int16_t>)>;

/// A word as an engine says it: the code points [begin, end) of the text it
/// was given, and how many samples of that text's audio come before it.
struct WordMark {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::uint64_t sample = 0;
};
/// Told of each word as its audio is made; an empty one is never called.
using WordSink = std::function<void(const WordMark&)>;

}  // namespace kestrune::app
