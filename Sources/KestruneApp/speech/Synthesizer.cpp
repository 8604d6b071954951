#include "speech/Synthesizer.hpp"

#include "KestruneCommon/Utf8.hpp"
#include "speech/EspeakEngine.hpp"
#include "speech/FliteEngine.hpp"
#include "speech/Sentences.hpp"
#include "speech/SpeedChanger.hpp"

#include <algorithm>
#include <cmath>

namespace kestrune::app {
namespace {

/// Offline US English voices from best to worst; the first present is the default.
constexpr std::string_view preferredDefaults[] = {"flite:slt", "espeak:gmw/en-US"};

class EngineSynthesizer final : public Synthesizer {
 public:
  explicit EngineSynthesizer(std::vector<std::unique_ptr<SpeechEngine>> engines) : engines_(std::move(engines)) {
    for (const auto& engine : engines_) {
      voices_.insert(voices_.end(), engine->voices().begin(), engine->voices().end());
    }
    std::sort(voices_.begin(), voices_.end(), [](const Voice& a, const Voice& b) { return a.id < b.id; });
    defaultVoice_ = voices_.front().id;
    for (std::string_view preferred : preferredDefaults) {
      if (find(preferred) != nullptr) {
        defaultVoice_ = preferred;
        break;
      }
    }
  }

  const std::vector<Voice>& voices() const override { return voices_; }
  const std::string& defaultVoice() const override { return defaultVoice_; }

  using Synthesizer::synthesize;
  Outcome<> synthesize(std::string_view text, const std::string& voiceId, double speed, int rate,
                       const AudioSink& sink) override {
    return synthesizeMarkingWords(text, voiceId, speed, rate, sink, {});
  }

  Outcome<> synthesizeMarkingWords(std::string_view text, const std::string& voiceId, double speed, int rate,
                                   const AudioSink& sink, const WordSink& words) override {
    if (find(voiceId) == nullptr) return Failure{"Unknown voice: " + voiceId};
    if (!std::isfinite(speed) || speed < minimumSpeed || speed > maximumSpeed) return Failure{"Speed out of range"};
    if (rate <= 0) return Failure{"No audio at " + std::to_string(rate) + " Hz"};
    const std::size_t colon = voiceId.find(':');
    const std::string voiceName = voiceId.substr(colon + 1);
    SpeechEngine* engine = engineFor(voiceId);
    if (engine == nullptr) return Failure{"No engine for voice " + voiceId};

    SpeedChanger changer(rate, speed);
    bool stopped = false;
    std::uint64_t made = 0;  // samples of `text` before the current sentence, at the engine's speed
    std::uint64_t sentenceMade = 0;
    const AudioSink throughSpeed = [&](std::span<const std::int16_t> samples) {
      sentenceMade += samples.size();
      if (!changer.write(samples, sink)) stopped = true;
      return !stopped;
    };
    std::size_t byte = 0;
    std::size_t point = 0;  // code points of `text` before the current sentence
    for (const SentenceSpan& span : sentenceSpans(text)) {
      point += codePointCount(text.substr(byte, span.begin - byte));
      byte = span.begin;
      const std::string_view sentence = text.substr(span.begin, span.end - span.begin);
      const WordSink inText = [&](const WordMark& w) {
        const auto sample = static_cast<std::uint64_t>(static_cast<double>(made + w.sample) / speed);
        words(WordMark{point + w.begin, point + w.end, sample});
      };
      sentenceMade = 0;
      if (auto spoken = engine->speak(sentence, voiceName, rate, throughSpeed, words ? inText : WordSink{}); !spoken) {
        return spoken;
      }
      made += sentenceMade;
      if (stopped) return Ok{};
    }
    changer.finish(sink);
    return Ok{};
  }

 private:
  SpeechEngine* engineFor(const std::string& voiceId) const {
    for (const auto& engine : engines_) {
      for (const Voice& voice : engine->voices()) {
        if (voice.id == voiceId) return engine.get();
      }
    }
    return nullptr;
  }

  std::vector<std::unique_ptr<SpeechEngine>> engines_;
  std::vector<Voice> voices_;
  std::string defaultVoice_;
};

}  // namespace

const Voice* Synthesizer::find(std::string_view id) const {
  const auto& all = voices();
  const auto it = std::lower_bound(all.begin(), all.end(), id, [](const Voice& v, std::string_view key) {
    return v.id < key;
  });
  return it != all.end() && it->id == id ? &*it : nullptr;
}

Outcome<std::unique_ptr<Synthesizer>> Synthesizer::make() {
  std::vector<std::unique_ptr<SpeechEngine>> engines;
  std::string reasons;
  if (auto flite = FliteEngine::load()) {
    engines.push_back(std::move(*flite));
  } else {
    reasons += flite.reason();
  }
  if (auto espeak = EspeakEngine::load()) {
    engines.push_back(std::move(*espeak));
  } else {
    reasons += (reasons.empty() ? "" : "; ") + espeak.reason();
  }
  if (engines.empty()) return Failure{"No speech engine could be loaded: " + reasons};
  return std::unique_ptr<Synthesizer>(std::make_unique<EngineSynthesizer>(std::move(engines)));
}

}  // namespace kestrune::app
