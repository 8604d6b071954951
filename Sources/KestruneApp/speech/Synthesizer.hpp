#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "KestruneCommon/WireContract.hpp"
#include "Outcome.hpp"
#include "audio/Samples.hpp"
#include "speech/SpeechFrontEnd.hpp"
#include "speech/Voice.hpp"

namespace kestrune::app {

/// The offline speech engines behind one interface. Audio comes out at the
/// rate asked for (the app's `sampleRate` unless said otherwise), already at
/// the asked speed.
///
/// Not thread-safe: espeak-ng keeps global state, so one thread at a time
/// (the app's synthesis worker, or the renderer's main thread) uses it.
class Synthesizer {
 public:
  static constexpr int sampleRate = speechSampleRate;
  static constexpr double minimumSpeed = wire::minimumSpeed;
  static constexpr double maximumSpeed = wire::maximumSpeed;

  /// Loads every engine it can; an engine that fails to load leaves its voices
  /// out. Fails only when no voice at all is available.
  static Outcome<std::unique_ptr<Synthesizer>> make();

  virtual ~Synthesizer() = default;

  /// Every voice, sorted by id; never empty.
  virtual const std::vector<Voice>& voices() const = 0;
  /// The voice used when none is asked for.
  virtual const std::string& defaultVoice() const = 0;
  /// The voice with this exact id, or nullptr.
  const Voice* find(std::string_view id) const;

  /// What the front end makes of `text` for the voice `voiceId` (see
  /// SpeechFrontEnd.hpp): its pieces, in order. `heading` says that the
  /// whole text is a heading. Needs no engine: any thread may call it.
  std::vector<SpeechPiece> prepare(std::string_view text, const std::string& voiceId, bool heading = false) const;

  /// Speaks one piece of `prepare` with the voice `voiceId` at `speed`, as
  /// audio at `rate` Hz, then the piece's pause (after the silence the
  /// engine ends with, which is short). `words` hears of each word where the engine tells:
  /// as bytes of the source text, and the samples of this piece's audio
  /// before it, at the asked speed. By default the piece's text is
  /// synthesized as it is, with no pause and no words.
  virtual Outcome<> speakPiece(const SpeechPiece& piece, const std::string& voiceId, double speed, int rate,
                               const AudioSink& sink, const WordSink& words) {
    (void)words;
    return synthesize(piece.spoken.text, voiceId, speed, rate, sink);
  }

  /// Speaks `text` (any length: it is prepared and spoken piece by piece,
  /// so that a sink returning false takes effect within one piece) with the
  /// voice `voiceId` (must be one of voices()) at `speed` (minimumSpeed to
  /// maximumSpeed, 1 is normal), as audio at `rate` Hz: the voice's own
  /// sampleRate costs no resampling.
  virtual Outcome<> synthesize(std::string_view text, const std::string& voiceId, double speed, int rate,
                               const AudioSink& sink) = 0;

  /// synthesize, telling `words` of each word where the voice's engine
  /// tells: its code points in `text` and the samples of the audio made for
  /// `text` before it, at the asked speed. By default it tells of none.
  virtual Outcome<> synthesizeMarkingWords(std::string_view text, const std::string& voiceId, double speed, int rate,
                                           const AudioSink& sink, const WordSink& words) {
    (void)words;
    return synthesize(text, voiceId, speed, rate, sink);
  }

  /// The same at the app's rate, `sampleRate`.
  Outcome<> synthesize(std::string_view text, const std::string& voiceId, double speed, const AudioSink& sink) {
    return synthesize(text, voiceId, speed, sampleRate, sink);
  }
};

}  // namespace kestrune::app
