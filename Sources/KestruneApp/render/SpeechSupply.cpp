#include "render/SpeechSupply.hpp"

#include "render/Dialogue.hpp"

namespace kestrune::app {

Outcome<> speakUnit(Synthesizer& synthesizer, const SpeechUnit& unit, const RenderVoices& voices,
                    const AudioSink& sink) {
  const int rate = voices.sampleRate;
  if (unit.title || !voices.dramatize) return synthesizer.synthesize(unit.text, voices.narrator, 1.0, rate, sink);
  bool going = true;
  const AudioSink tracked = [&](std::span<const std::int16_t> samples) { return going = sink(samples); };
  for (const Segment& segment : splitDialogue(unit.text)) {
    auto spoken = synthesizer.synthesize(segment.text, segment.dialogue ? voices.dialogue : voices.narrator, 1.0,
                                         rate, tracked);
    if (!spoken) return spoken;
    if (!going) break;
  }
  return Ok{};
}

Outcome<bool> InlineSpeech::take(std::size_t index, const PacketSink& sink,
                                 const std::function<bool()>& stopRequested) {
  if (stopRequested()) return false;
  bool cut = false;
  const PacketSink guarded = [&](const AacPacket& packet) {
    cut = stopRequested() || !sink(packet);
    return !cut;
  };
  if (auto encoded = encoder_(index, guarded); !encoded) return encoded.error();
  return !cut;
}

}  // namespace kestrune::app
