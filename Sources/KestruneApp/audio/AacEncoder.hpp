// AAC-LC encoding of mono speech with libavcodec's native coder, into
// packets of one frame each that a muxer places one after another. Every
// encoder opened at the same rate makes the same kind of stream, so audio
// encoded in pieces by separate encoders can go into one track.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "Outcome.hpp"

namespace kestrune::app {

/// What a muxer must know of the packets an encoder makes.
struct AacStream {
  int sampleRate = 0;
  std::int64_t bitRate = 0;
  int frameSize = 0;  ///< samples per packet
  int priming = 0;    ///< samples the first packet decodes to before the audio begins (the coder's delay)
  std::vector<std::uint8_t> config;  ///< the AudioSpecificConfig
};

/// One coded frame: `duration` samples of audio (frameSize, except for a
/// short last frame).
struct AacPacket {
  std::span<const std::uint8_t> data;
  std::int64_t duration = 0;
};

/// Receives packets in order; returning false stops the encoder early
/// (that is not a failure).
using PacketSink = std::function<bool(const AacPacket&)>;

class AacEncoder {
 public:
  /// The bitrate of every audiobook (the README says why this one).
  static constexpr std::int64_t bitRate = 48000;

  /// An encoder for mono audio at `sampleRate` Hz.
  static Outcome<std::unique_ptr<AacEncoder>> open(int sampleRate);

  ~AacEncoder();
  AacEncoder(const AacEncoder&) = delete;
  AacEncoder& operator=(const AacEncoder&) = delete;

  const AacStream& stream() const { return stream_; }

  /// Encodes `samples`; each frame they complete goes to `sink` as soon as
  /// the coder gives it out. Returns false once the sink has refused one.
  Outcome<bool> write(std::span<const std::int16_t> samples, const PacketSink& sink);

  /// Encodes `count` samples of digital silence, as write() does.
  Outcome<bool> writeSilence(std::int64_t count, const PacketSink& sink);

  /// Encodes what is left (as a short last frame) and drains the coder.
  /// The packets then decode to the priming samples and every sample
  /// written, in that order. Nothing may be written afterwards.
  Outcome<bool> finish(const PacketSink& sink);

  /// Samples written so far.
  std::int64_t samplesWritten() const { return samplesIn_; }

 private:
  struct Coder;
  AacEncoder(std::unique_ptr<Coder> coder, AacStream stream);
  /// Sends the frame being filled (`flush`: or the end) and passes on what comes out.
  Outcome<bool> encode(bool flush, const PacketSink& sink);

  std::unique_ptr<Coder> coder_;
  AacStream stream_;
  int filled_ = 0;  // samples in the frame being filled
  std::int64_t samplesIn_ = 0;
  bool finished_ = false;
};

}  // namespace kestrune::app
