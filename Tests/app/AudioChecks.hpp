// Measures of recorded and rendered speech shared by the app's tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrune::test {

constexpr int appSampleRate = 22050;

/// 16-bit native-endian samples from raw bytes (SDL's disk driver output, or a WAV's data).
inline std::vector<std::int16_t> samplesOf(const std::string& bytes, std::size_t from = 0) {
  std::vector<std::int16_t> out((bytes.size() - std::min(from, bytes.size())) / 2);
  if (!out.empty()) std::memcpy(out.data(), bytes.data() + from, out.size() * 2);
  return out;
}

/// Index of the first and one past the last sample louder than `floor`, or nothing for silence.
inline std::optional<std::pair<std::size_t, std::size_t>> audibleSpan(const std::vector<std::int16_t>& s,
                                                                      int floor = 64) {
  std::size_t first = s.size();
  std::size_t last = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] > floor || s[i] < -floor) {
      first = std::min(first, i);
      last = i + 1;
    }
  }
  if (first >= last) return std::nullopt;
  return std::make_pair(first, last);
}

/// Seconds between the first and last audible sample.
inline double audibleSeconds(const std::vector<std::int16_t>& s) {
  const auto span = audibleSpan(s);
  return span ? static_cast<double>(span->second - span->first) / appSampleRate : 0.0;
}

}  // namespace kestrune::test
