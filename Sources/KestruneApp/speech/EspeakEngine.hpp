#pragma once

#include "speech/SpeechEngine.hpp"

#include <memory>
#include <string>

namespace kestrune::app {

/// espeak-ng in synchronous mode. The library is process-wide state: it is
/// initialised once and never torn down, and one thread at a time may speak.
class EspeakEngine final : public SpeechEngine {
 public:
  /// Loads espeak-ng and lists its voices; fails when it cannot.
  static Outcome<std::unique_ptr<EspeakEngine>> load();

  const std::vector<Voice>& voices() const override { return voices_; }
  Outcome<> speak(std::string_view sentence, const std::string& voiceName, int sampleRate,
                  const AudioSink& sink, const WordSink& words) override;

 private:
  EspeakEngine() = default;
  std::vector<Voice> voices_;
};

/// Turns an espeak-ng language name ("en-gb-x-rp") into a BCP 47 tag
/// ("en-GB-x-rp"): regions upper case, scripts title case, private-use parts as they are.
std::string bcp47FromEspeak(std::string_view language);

}  // namespace kestrune::app
