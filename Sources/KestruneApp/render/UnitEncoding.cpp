#include "render/UnitEncoding.hpp"

#include <algorithm>

namespace kestrune::app {
namespace {

/// The pauses between units, as the front end pauses between pieces of one text.
double unitPauseSeconds(Pause after) {
  switch (after) {
    case Pause::sentence:
      return pauseSeconds(SpeechPause::sentence);
    case Pause::paragraph:
      return pauseSeconds(SpeechPause::paragraph);
    case Pause::title:
      return pauseSeconds(SpeechPause::heading);
    case Pause::chapter:
      return 1.2;
  }
  return 0;
}

/// Passes speech on without the digital silence at its start and end, so
/// that the pauses between units are the render's alone: the engines' own
/// (espeak-ng's differs between the first sentence a process speaks and
/// the others) would make the audio depend on which process spoke a unit.
class Trimmed {
 public:
  explicit Trimmed(const AudioSink& sink) : sink_(sink) {}

  bool write(std::span<const std::int16_t> samples) {
    const auto sound = [](std::int16_t sample) { return sample != 0; };
    const auto first = std::find_if(samples.begin(), samples.end(), sound);
    if (first == samples.end()) {
      if (started_) held_ += static_cast<std::int64_t>(samples.size());
      return true;
    }
    const auto last = std::find_if(samples.rbegin(), samples.rend(), sound).base();
    const auto from = started_ ? samples.begin() : first;
    started_ = true;
    static constexpr std::int16_t zeros[1024] = {};
    for (; held_ > 0; held_ -= std::min<std::int64_t>(held_, std::ssize(zeros))) {
      if (!sink_(std::span(zeros, static_cast<std::size_t>(std::min<std::int64_t>(held_, std::ssize(zeros)))))) {
        return false;
      }
    }
    held_ = samples.end() - last;
    return sink_(std::span(from, last));
  }

 private:
  const AudioSink& sink_;
  bool started_ = false;
  std::int64_t held_ = 0;  // zeros after the last sound, passed on only if more sound follows
};

}  // namespace

std::int64_t pauseLength(Pause after, int rate) { return static_cast<std::int64_t>(unitPauseSeconds(after) * rate); }

std::int64_t unitLength(std::int64_t speech, Pause after, int rate, int frameSize) {
  const std::int64_t silence = std::max<std::int64_t>(frameSize, pauseLength(after, rate) - leadIn(frameSize));
  const std::int64_t length = leadIn(frameSize) + speech + silence;
  return (length + frameSize - 1) / frameSize * frameSize;
}

Outcome<> encodeUnit(Synthesizer& synthesizer, const SpeechUnit& unit, const RenderVoices& voices,
                     const PacketSink& sink) {
  auto opened = AacEncoder::open(voices.sampleRate);
  if (!opened) return opened.error();
  AacEncoder& encoder = **opened;
  const int frameSize = encoder.stream().frameSize;

  std::int64_t packets = 0;
  bool wholeFrames = true;
  const PacketSink counted = [&](const AacPacket& packet) {
    ++packets;
    wholeFrames = wholeFrames && packet.duration == frameSize;
    return wholeFrames && sink(packet);
  };
  Outcome<bool> going = encoder.writeSilence(leadIn(frameSize), counted);
  if (going && *going) {
    const AudioSink encode = [&](std::span<const std::int16_t> samples) {
      going = encoder.write(samples, counted);
      return going && *going;
    };
    Trimmed speech(encode);
    auto spoken = speakUnit(synthesizer, unit, voices, [&](std::span<const std::int16_t> samples) {
      return speech.write(samples);
    });
    if (!spoken) return spoken;
  }
  std::int64_t length = 0;
  if (going && *going) {
    length = unitLength(encoder.samplesWritten() - leadIn(frameSize), unit.after, voices.sampleRate, frameSize);
    going = encoder.writeSilence(length - encoder.samplesWritten(), counted);
  }
  if (going && *going) going = encoder.finish(counted);
  if (!going) return going.error();
  if (!wholeFrames) return Failure{"the AAC encoder made a packet shorter than a frame"};
  if (*going && packets != 1 + length / frameSize) {
    return Failure{"the AAC encoder made " + std::to_string(packets) + " packets for " +
                   std::to_string(length / frameSize) + " frames"};
  }
  return Ok{};
}

}  // namespace kestrune::app
