#pragma once

#include "SpeechEngine.hpp"

#include <memory>
#include <string>

namespace kestrune::app {

/// flite with its US English voices linked in. flite makes 16 kHz audio;
/// every sentence is resampled to `Synthesizer::sampleRate`.
class FliteEngine final : public SpeechEngine {
 public:
  /// Registers the linked voices (once per process); nullptr with a reason when none loads.
  static std::unique_ptr<FliteEngine> load(std::string* failure);

  const std::vector<Voice>& voices() const override { return voices_; }
  std::optional<std::string> speak(std::string_view sentence, const std::string& voiceName,
                                   const AudioSink& sink) override;

 private:
  FliteEngine() = default;
  std::vector<Voice> voices_;
};

}  // namespace kestrune::app
