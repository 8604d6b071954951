/*
 * Changes tempo by streaming mono samples through a sonic stream and draining its output to the
 * sink after every slice fed in. When no stream exists, samples pass straight to the sink. A
 * caller writes the samples of one utterance, then calls finish once to flush the tail.
 */
#include "speech/SpeedChanger.hpp"

#include <sonic.h>

#include <cmath>

namespace kestrune::app {

SpeedChanger::SpeedChanger(int sampleRate, double speed) {
  // Speeds within 1e-6 of 1 leave stream_ null, as does a stream that cannot be created; write
  // then hands samples on unchanged and finish does nothing.
  if (std::abs(speed - 1.0) > 1e-6) {
    stream_ = sonicCreateStream(sampleRate, 1);
    if (stream_ != nullptr) sonicSetSpeed(stream_, static_cast<float>(speed));
  }
  // The most samples one drain read can take from the stream.
  buffer_.resize(4096);
}

SpeedChanger::~SpeedChanger() {
  if (stream_ != nullptr) sonicDestroyStream(stream_);
}

bool SpeedChanger::write(std::span<const std::int16_t> samples, const AudioSink& sink) {
  if (samples.empty()) return true;
  if (stream_ == nullptr) return sink(samples);
  // sonic takes a non-const pointer but only reads; feed in slices so that a
  // long sentence reaches the sink piece by piece.
  constexpr std::size_t slice = 4096;
  for (std::size_t offset = 0; offset < samples.size(); offset += slice) {
    const std::size_t count = std::min(slice, samples.size() - offset);
    std::vector<short> copy(samples.begin() + static_cast<std::ptrdiff_t>(offset),
                            samples.begin() + static_cast<std::ptrdiff_t>(offset + count));
    sonicWriteShortToStream(stream_, copy.data(), static_cast<int>(count));
    // Draining after each 4096-sample slice means a refusing sink stops the feed before the
    // remaining slices are copied in.
    if (!drain(sink)) return false;
  }
  return true;
}

bool SpeedChanger::finish(const AudioSink& sink) {
  if (stream_ == nullptr) return true;
  // Pushes out the samples the stream was still holding back, so the last part of the audio is not
  // lost.
  sonicFlushStream(stream_);
  return drain(sink);
}

bool SpeedChanger::drain(const AudioSink& sink) {
  for (;;) {
    const int got = sonicReadShortFromStream(stream_, buffer_.data(), static_cast<int>(buffer_.size()));
    // Nothing more is ready; the input still held waits for the next write or for finish.
    if (got <= 0) return true;
    if (!sink(std::span<const std::int16_t>(buffer_.data(), static_cast<std::size_t>(got)))) return false;
  }
}

}  // namespace kestrune::app
