#pragma once

#include "Outcome.hpp"
#include "audio/Samples.hpp"
#include "speech/Voice.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace kestrune::app {

/// One offline engine as the synthesizer drives it: it speaks single
/// sentences at normal speed, at the rate asked for.
class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;

  /// The engine's voices with full ids ("<engine>:<name>").
  virtual const std::vector<Voice>& voices() const = 0;

  /// Speaks one sentence with `voiceName` (the id without the "<engine>:"
  /// prefix) at `sampleRate` Hz, resampled only when that is not the
  /// voice's own rate. Stops early, without failing, once the sink returns
  /// false. `words` hears of each word where the engine tells (samples
  /// counted at `sampleRate`).
  virtual Outcome<> speak(std::string_view sentence, const std::string& voiceName, int sampleRate,
                          const AudioSink& sink, const WordSink& words) = 0;
};

}  // namespace kestrune::app
