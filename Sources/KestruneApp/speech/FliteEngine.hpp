#pragma once

#include "speech/SpeechEngine.hpp"

#include <memory>
#include <string>

namespace kestrune::app {

/// flite with its US English voices linked in; it tells its words. flite makes 16 kHz audio;
/// a sentence asked for at another rate is resampled whole.
class FliteEngine final : public SpeechEngine {
 public:
  /// Registers the linked voices (once per process); fails when none loads.
  static Outcome<std::unique_ptr<FliteEngine>> load();

  const std::vector<Voice>& voices() const override { return voices_; }
  Outcome<> speak(std::string_view sentence, const std::string& voiceName, int sampleRate,
                  const AudioSink& sink, const WordSink& words) override;

 private:
  FliteEngine() = default;
  std::vector<Voice> voices_;
};

}  // namespace kestrune::app
