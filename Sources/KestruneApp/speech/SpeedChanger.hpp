#pragma once

#include "audio/Samples.hpp"

#include <cstdint>
#include <span>
#include <vector>

struct sonicStreamStruct;

namespace kestrune::app {

/// Changes the tempo of a mono 16-bit stream without changing its pitch, and
/// passes the result on to a sink. At speed 1 the samples go through as they
/// are. Owns its sonic stream.
class SpeedChanger {
 public:
  SpeedChanger(int sampleRate, double speed);
  ~SpeedChanger();
  SpeedChanger(const SpeedChanger&) = delete;
  SpeedChanger& operator=(const SpeedChanger&) = delete;

  /// Feeds samples; returns false as soon as the sink does.
  bool write(std::span<const std::int16_t> samples, const AudioSink& sink);
  /// Flushes what the stream still holds; returns false when the sink does.
  bool finish(const AudioSink& sink);

 private:
  bool drain(const AudioSink& sink);

  sonicStreamStruct* stream_ = nullptr;  ///< null at speed 1
  std::vector<std::int16_t> buffer_;
};

}  // namespace kestrune::app
