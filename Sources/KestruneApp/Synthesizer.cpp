/*
 * Combines the loaded speech engines behind the Synthesizer interface. make tries flite, then
 * espeak, and keeps whichever loads. EngineSynthesizer merges their voices into one list sorted by
 * id, which find searches with a binary search. synthesize splits the text into sentences, has the
 * voice's engine speak each one, and passes the audio through a SpeedChanger to the caller's sink.
 */
#include "Synthesizer.hpp"

#include "EspeakEngine.hpp"
#include "FliteEngine.hpp"
#include "Sentences.hpp"
#include "SpeedChanger.hpp"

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
    // Sorting by id is what lets find use lower_bound; front() below needs at least one voice.
    std::sort(voices_.begin(), voices_.end(), [](const Voice& a, const Voice& b) { return a.id < b.id; });
    defaultVoice_ = voices_.front().id;
    // The first preferred id that exists becomes the default; otherwise the alphabetically first
    // voice stays the default.
    for (std::string_view preferred : preferredDefaults) {
      if (find(preferred) != nullptr) {
        defaultVoice_ = preferred;
        break;
      }
    }
  }

  const std::vector<Voice>& voices() const override { return voices_; }
  const std::string& defaultVoice() const override { return defaultVoice_; }

  std::optional<std::string> synthesize(std::string_view text, const std::string& voiceId, double speed,
                                        const AudioSink& sink) override {
    if (find(voiceId) == nullptr) return "Unknown voice: " + voiceId;
    if (!std::isfinite(speed) || speed < minimumSpeed || speed > maximumSpeed) return "Speed out of range";
    const std::size_t colon = voiceId.find(':');
    // Everything after the first colon is the engine's own voice name, so "flite:slt" gives "slt".
    const std::string voiceName = voiceId.substr(colon + 1);
    SpeechEngine* engine = engineFor(voiceId);
    if (engine == nullptr) return "No engine for voice " + voiceId;

    SpeedChanger changer(sampleRate, speed);
    bool stopped = false;
    const AudioSink throughSpeed = [&](std::span<const std::int16_t> samples) {
      // Once the sink refuses, stopped stays true, and every later call returns false to the
      // engine.
      if (!changer.write(samples, sink)) stopped = true;
      return !stopped;
    };
    for (const std::string& sentence : splitSentences(text)) {
      if (auto failure = engine->speak(sentence, voiceName, throughSpeed)) return failure;
      // A sink stop ends synthesis with no failure and without calling changer.finish.
      if (stopped) return std::nullopt;
    }
    changer.finish(sink);
    return std::nullopt;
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
  // lower_bound finds the first voice whose id is not less than `id`; the result counts only when
  // the ids are equal.
  const auto it = std::lower_bound(all.begin(), all.end(), id, [](const Voice& v, std::string_view key) {
    return v.id < key;
  });
  return it != all.end() && it->id == id ? &*it : nullptr;
}

std::unique_ptr<Synthesizer> Synthesizer::make(std::string* failure) {
  std::vector<std::unique_ptr<SpeechEngine>> engines;
  std::string reasons;
  std::string reason;
  if (auto flite = FliteEngine::load(&reason)) {
    engines.push_back(std::move(flite));
  } else {
    reasons += reason;
  }
  reason.clear();
  if (auto espeak = EspeakEngine::load(&reason)) {
    engines.push_back(std::move(espeak));
  } else {
    // Reasons are joined with "; " only when both engines fail, giving "A; B"; a lone espeak
    // failure is reported alone.
    reasons += (reasons.empty() ? "" : "; ") + reason;
  }
  if (engines.empty()) {
    if (failure != nullptr) *failure = "No speech engine could be loaded: " + reasons;
    return nullptr;
  }
  return std::make_unique<EngineSynthesizer>(std::move(engines));
}

}  // namespace kestrune::app
