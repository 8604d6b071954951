/*
 * Builds 16-bit mono PCM WAV files as byte strings: wavHeader lays out the 44-byte RIFF header,
 * appendSamples encodes the samples little-endian, and wavFile joins the two for audio held in
 * memory.
 */
#include "audio/Wav.hpp"

namespace kestrune::app {
namespace {

// Low byte first, as RIFF stores every number.
void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

}  // namespace

std::string wavHeader(std::uint32_t dataBytes, int sampleRate) {
  constexpr std::uint16_t channels = 1;
  constexpr std::uint16_t bytesPerSample = 2;
  std::string out;
  out.reserve(44);
  out += "RIFF";
  // The RIFF size counts everything after its own 8 bytes: 36 header bytes plus the data, so 1000
  // samples (2000 bytes) give 2036.
  put32(out, 36 + dataBytes);
  out += "WAVE";
  out += "fmt ";
  put32(out, 16);  // size of the PCM format chunk
  put16(out, 1);   // PCM
  put16(out, channels);
  put32(out, static_cast<std::uint32_t>(sampleRate));
  // Bytes per second: at 22050 Hz mono that is 22050 × 1 × 2 = 44100.
  put32(out, static_cast<std::uint32_t>(sampleRate) * channels * bytesPerSample);
  put16(out, channels * bytesPerSample);
  put16(out, 16);
  out += "data";
  put32(out, dataBytes);
  return out;
}

void appendSamples(std::string& out, std::span<const std::int16_t> samples) {
  for (std::int16_t s : samples) put16(out, static_cast<std::uint16_t>(s));
}

std::string wavFile(std::span<const std::int16_t> samples, int sampleRate) {
  std::string out = wavHeader(static_cast<std::uint32_t>(samples.size() * 2), sampleRate);
  out.reserve(out.size() + samples.size() * 2);
  appendSamples(out, samples);
  return out;
}

}  // namespace kestrune::app
