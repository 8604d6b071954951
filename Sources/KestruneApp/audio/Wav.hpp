#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kestrune::app {

/// The 44-byte RIFF header of a WAV file of 16-bit PCM mono at `sampleRate`
/// whose data chunk holds `dataBytes` bytes (at most maximumWavDataBytes).
std::string wavHeader(std::uint32_t dataBytes, int sampleRate);

/// The most data bytes a WAV file can hold: its RIFF size field (data plus
/// 36 bytes of header) is 32 bits, and the data is whole samples.
inline constexpr std::uint64_t maximumWavDataBytes = (0xFFFFFFFFull - 36) & ~std::uint64_t{1};

/// Appends `samples` little-endian, as a WAV file's data holds them.
void appendSamples(std::string& out, std::span<const std::int16_t> samples);

/// A complete WAV file: the header for `samples`, then the samples.
std::string wavFile(std::span<const std::int16_t> samples, int sampleRate);

}  // namespace kestrune::app
