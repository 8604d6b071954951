/*
 * Turns one speech unit into audio, and for InlineSpeech into encoded packets in the caller's
 * thread. Titles, and every unit when not dramatizing, are spoken by the narrator; otherwise each
 * splitDialogue segment gets the narrator or dialogue voice, all at the book's single sample rate.
 * A sink refusing more ends speech without an error.
 */
#include "render/SpeechSupply.hpp"

#include "render/Dialogue.hpp"

namespace kestrune::app {

namespace {

/// Speaks `text` piece by piece as the front end prepares it for `voice`;
/// false once the sink refused more.
Outcome<bool> speakText(Synthesizer& synthesizer, std::string_view text, const std::string& voice, bool heading,
                        int rate, const AudioSink& sink) {
  bool going = true;
  // Remembers the sink's last answer, so the piece loop stops right after the piece the sink
  // refused.
  const AudioSink tracked = [&](std::span<const std::int16_t> samples) { return going = sink(samples); };
  for (const SpeechPiece& piece : synthesizer.prepare(text, voice, heading)) {
    if (auto spoken = synthesizer.speakPiece(piece, voice, 1.0, rate, tracked, {}); !spoken) return spoken.error();
    if (!going) return false;
  }
  return true;
}

}  // namespace

Outcome<> speakUnit(Synthesizer& synthesizer, const SpeechUnit& unit, const RenderVoices& voices,
                    const AudioSink& sink) {
  const int rate = voices.sampleRate;
  if (unit.title || !voices.dramatize) {
    auto spoken = speakText(synthesizer, unit.text, voices.narrator, unit.title, rate, sink);
    return spoken ? Outcome<>(Ok{}) : Outcome<>(spoken.error());
  }
  for (const Segment& segment : splitDialogue(unit.text)) {
    auto spoken = speakText(synthesizer, segment.text, segment.dialogue ? voices.dialogue : voices.narrator, false,
                            rate, sink);
    if (!spoken) return spoken.error();
    if (!*spoken) break;
  }
  return Ok{};
}

Outcome<bool> InlineSpeech::take(std::size_t index, const PacketSink& sink,
                                 const std::function<bool()>& stopRequested) {
  if (stopRequested()) return false;
  bool cut = false;
  const PacketSink guarded = [&](const AacPacket& packet) {
    // Stop is checked before every packet as well as before the unit, so it is noticed at the next
    // packet; returning false asks the encoder to stop.
    cut = stopRequested() || !sink(packet);
    return !cut;
  };
  if (auto encoded = encoder_(index, guarded); !encoded) return encoded.error();
  return !cut;
}

}  // namespace kestrune::app
