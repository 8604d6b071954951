#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kestrune::app {

/// A complete WAV file: the 44-byte RIFF header for 16-bit PCM mono at
/// `sampleRate`, then the samples little-endian.
std::string wavFile(std::span<const std::int16_t> samples, int sampleRate);

}  // namespace kestrune::app
