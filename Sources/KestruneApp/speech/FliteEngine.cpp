#include "speech/FliteEngine.hpp"

#include "speech/Resampler.hpp"

#include "flite.h"

#include <algorithm>
#include <map>
#include <mutex>

extern "C" {
cst_voice* register_cmu_us_slt(const char* voxdir);
cst_voice* register_cmu_us_rms(const char* voxdir);
cst_voice* register_cmu_us_awb(const char* voxdir);
cst_voice* register_cmu_us_kal16(const char* voxdir);
}

namespace kestrune::app {
namespace {

struct FliteVoice {
  const char* key;
  const char* name;
  const char* language;
  int sampleRate;  // what flite_text_to_wave makes with it
  cst_voice* (*registerVoice)(const char*);
};

constexpr FliteVoice linkedVoices[] = {
    {"awb", "Scottish English, male (awb)", "en-GB", 16000, register_cmu_us_awb},
    {"kal16", "US English, male (kal16)", "en-US", 16000, register_cmu_us_kal16},
    {"rms", "US English, male (rms)", "en-US", 16000, register_cmu_us_rms},
    {"slt", "US English, female (slt)", "en-US", 16000, register_cmu_us_slt},
};

/// The registered voices by key. flite keeps them for the life of the
/// process; they are registered once, whoever asks first.
const std::map<std::string, cst_voice*>& registeredVoices() {
  static std::once_flag once;
  static std::map<std::string, cst_voice*> voices;
  std::call_once(once, [] {
    flite_init();
    for (const FliteVoice& v : linkedVoices) {
      if (cst_voice* voice = v.registerVoice(nullptr)) voices.emplace(v.key, voice);
    }
  });
  return voices;
}

}  // namespace

Outcome<std::unique_ptr<FliteEngine>> FliteEngine::load() {
  const auto& registered = registeredVoices();
  std::unique_ptr<FliteEngine> engine(new FliteEngine());
  for (const FliteVoice& v : linkedVoices) {
    if (registered.contains(v.key)) {
      engine->voices_.push_back(Voice{std::string("flite:") + v.key, v.name, "flite", v.language, v.sampleRate});
    }
  }
  if (engine->voices_.empty()) return Failure{"flite has no voices"};
  return engine;
}

namespace {

/// Tells `words` of each token of `utterance` that flite says as words: its
/// code points in `text` (found in order: flite's text is ASCII, so bytes
/// are code points) and where its first word's audio begins, at `rate`.
void tellWords(cst_utterance* utterance, std::string_view text, int rate, const WordSink& words) {
  std::size_t cursor = 0;
  for (cst_item* token = relation_head(utt_relation(utterance, "Token")); token != nullptr; token = item_next(token)) {
    const std::string_view name = item_feat_string(token, "name");
    cst_item* first = item_daughter(token);
    if (name.empty()) continue;
    const std::size_t at = text.find(name, cursor);
    if (at == std::string_view::npos) continue;
    cursor = at + name.size();
    cst_item* word = first != nullptr ? item_as(first, "Word") : nullptr;
    if (word == nullptr) continue;  // a token flite does not say
    const float start = ffeature_float(word, "R:SylStructure.daughter1.daughter1.R:Segment.p.end");
    words(WordMark{at, cursor, static_cast<std::uint64_t>(std::max(start, 0.0f) * static_cast<float>(rate))});
  }
}

}  // namespace

Outcome<> FliteEngine::speak(std::string_view sentence, const std::string& voiceName, int sampleRate,
                             const AudioSink& sink, const WordSink& words) {
  const auto& registered = registeredVoices();
  const auto found = registered.find(voiceName);
  if (found == registered.end()) return Failure{"flite has no voice " + voiceName};
  const std::string text(sentence);
  cst_utterance* utterance = flite_synth_text(text.c_str(), found->second);
  if (utterance == nullptr) return Failure{"flite failed to synthesize the text"};
  // Owned here from now on; the wave is the utterance's.
  const std::unique_ptr<cst_utterance, void (*)(cst_utterance*)> owned(utterance, delete_utterance);
  cst_wave* wave = utt_wave(utterance);
  if (wave == nullptr) return Failure{"flite failed to synthesize the text"};
  if (words) tellWords(utterance, text, sampleRate, words);
  const std::span<const std::int16_t> made(reinterpret_cast<const std::int16_t*>(wave->samples),
                                           static_cast<std::size_t>(std::max(wave->num_samples, 0)));
  // flite's own resampler copies overlapping memory (undefined behaviour); ours does not.
  std::vector<std::int16_t> resampled;
  if (wave->sample_rate != sampleRate) {
    resampled = resample(made, wave->sample_rate, sampleRate);
    if (resampled.empty() && !made.empty()) return Failure{"flite's audio could not be resampled"};
  }
  const std::span<const std::int16_t> samples = wave->sample_rate != sampleRate ? resampled : made;
  // Deliver in slices so that a sink that stops takes effect quickly.
  constexpr std::size_t slice = 2048;
  for (std::size_t offset = 0; offset < samples.size(); offset += slice) {
    const std::span<const std::int16_t> view(samples.data() + offset, std::min(slice, samples.size() - offset));
    if (!sink(view)) break;
  }
  return Ok{};
}

}  // namespace kestrune::app
