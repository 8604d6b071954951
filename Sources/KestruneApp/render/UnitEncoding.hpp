// A unit's audio as the book holds it: a lead-in of silence, the speech
// (without the engine's own silence at its ends), and the pause after it,
// rounded up to whole coder frames. Every unit so
// starts on a frame boundary of the book with at least a frame of digital
// silence on either side, which is what lets each unit be encoded by an
// encoder of its own (in whichever process) and the packets be joined
// without a trace: around such a boundary the encoder that ends and the one
// that starts afresh both code nothing but silence, so dropping the new
// encoder's priming packet leaves exactly what one encoder would have made.
#pragma once

#include <cstdint>

#include "Outcome.hpp"
#include "audio/AacEncoder.hpp"
#include "render/SpeechSupply.hpp"

namespace kestrune::app {

/// The pause after a unit, in samples at `rate` (before rounding).
std::int64_t pauseLength(Pause after, int rate);

/// Where a unit's speech begins within it: one frame of silence.
inline std::int64_t leadIn(int frameSize) { return frameSize; }

/// The length of a unit whose speech is `speech` samples long (from its
/// first sample that is not zero to its last): the lead-in,
/// the speech, and at least one frame and at least the pause (less the next
/// unit's lead-in) of silence, rounded up to whole frames.
std::int64_t unitLength(std::int64_t speech, Pause after, int rate, int frameSize);

/// Speaks `unit` and encodes it, without the digital silence at the ends of
/// its speech, with an encoder of its own at the voices' sampleRate: its
/// packets go to `sink`, the encoder's priming packet first,
/// then one packet for each frame of unitLength. Every packet is one whole
/// frame. A sink that returns false ends it early (not a failure).
Outcome<> encodeUnit(Synthesizer& synthesizer, const SpeechUnit& unit, const RenderVoices& voices,
                     const PacketSink& sink);

}  // namespace kestrune::app
