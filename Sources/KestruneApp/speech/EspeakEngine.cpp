/*
 * Drives espeak-ng in synchronous mode. A single process-wide initialisation registers collect as
 * the synthesis callback. Each speak call passes espeak_Synth a SynthTarget as user data, so the
 * callback can send audio to the caller's sink and word events to the word sink. A sink that
 * returns false stops that synthesis, and speak does not report this as a failure. For any other
 * sample rate, speak calls itself at speechSampleRate, gathers the sentence, resamples it whole
 * and scales the word marks to match.
 */
#include "speech/EspeakEngine.hpp"

#include <espeak-ng/speak_lib.h>

#include "speech/Resampler.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>

namespace kestrune::app {
namespace {

/// What one espeak_Synth call delivers to; reached through the events' user data.
struct SynthTarget {
  // Points at speak's own arguments, so it is valid only while that espeak_Synth call runs.
  const AudioSink* sink;
  const WordSink* words;
  // Once set, every later callback for this synthesis returns 1 at once, and speak treats the
  // resulting error as a stop rather than a failure.
  bool stopped = false;
};

int collect(short* samples, int count, espeak_EVENT* events) {
  auto* target = events != nullptr ? static_cast<SynthTarget*>(events->user_data) : nullptr;
  if (target == nullptr) return 0;
  if (target->stopped) return 1;
  // Tests whether the word sink holds a callable; when it is empty, word events are skipped.
  if (*target->words) {
    // Positions count characters from 1; audio positions are milliseconds
    // from the start of this synthesis.
    for (const espeak_EVENT* e = events; e->type != espeakEVENT_LIST_TERMINATED; ++e) {
      if (e->type != espeakEVENT_WORD || e->text_position < 1 || e->length < 0) continue;
      const auto begin = static_cast<std::size_t>(e->text_position - 1);
      // Multiplying before dividing keeps sub-millisecond precision, e.g. 250 ms becomes 250 ×
      // speechSampleRate / 1000.
      const auto sample = static_cast<std::uint64_t>(std::max(e->audio_position, 0)) * speechSampleRate / 1000;
      (*target->words)(WordMark{begin, begin + static_cast<std::size_t>(e->length), sample});
    }
  }
  if (samples != nullptr && count > 0) {
    static_assert(sizeof(short) == sizeof(std::int16_t));
    const std::span<const std::int16_t> view(reinterpret_cast<const std::int16_t*>(samples),
                                             static_cast<std::size_t>(count));
    if (!(*target->sink)(view)) {
      target->stopped = true;
      return 1;  // abort this synthesis
    }
  }
  return 0;
}

/// espeak_Initialize may run only once per process; its result is kept.
int initialiseOnce() {
  static std::once_flag once;
  static int rate = -1;
  std::call_once(once, [] {
    rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT);
    // The callback is registered only when initialisation succeeded; load rejects any rate of zero
    // or less.
    if (rate > 0) espeak_SetSynthCallback(collect);
  });
  return rate;
}

}  // namespace

std::string bcp47FromEspeak(std::string_view language) {
  std::string out;
  bool first = true;
  bool privateUse = false;
  std::size_t start = 0;
  // Using <= means an empty input, or one ending in '-', still yields a final empty part; an empty
  // language gives "".
  while (start <= language.size()) {
    std::size_t end = language.find('-', start);
    if (end == std::string_view::npos) end = language.size();
    std::string part(language.substr(start, end - start));
    if (!first) out += '-';
    // Traced on "en-gb-x-rp": "en" is first and becomes lower case; "gb" becomes "GB"; "x"
    // switches on private use; "rp" is then lower-cased, giving "en-GB-x-rp".
    if (first || privateUse) {
      std::transform(part.begin(), part.end(), part.begin(), [](unsigned char c) { return std::tolower(c); });
    } else if (part.size() == 1) {
      privateUse = part == "x" || part == "X";
      part[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(part[0])));
    } else if (part.size() == 2 || (part.size() == 3 && std::all_of(part.begin(), part.end(), ::isdigit))) {
      std::transform(part.begin(), part.end(), part.begin(), [](unsigned char c) { return std::toupper(c); });
    } else if (part.size() == 4) {
      std::transform(part.begin(), part.end(), part.begin(), [](unsigned char c) { return std::tolower(c); });
      part[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(part[0])));
    }
    out += part;
    first = false;
    start = end + 1;
  }
  return out;
}

Outcome<std::unique_ptr<EspeakEngine>> EspeakEngine::load() {
  const int rate = initialiseOnce();
  if (rate <= 0) return Failure{"espeak-ng could not be initialised"};
  // collect computes word positions at speechSampleRate, and the direct path in speak sends
  // espeak's audio on unconverted, so no other rate can be accepted.
  if (rate != speechSampleRate) return Failure{"espeak-ng makes audio at " + std::to_string(rate) + " Hz"};
  std::unique_ptr<EspeakEngine> engine(new EspeakEngine());
  const espeak_VOICE** list = espeak_ListVoices(nullptr);
  for (std::size_t i = 0; list != nullptr && list[i] != nullptr; ++i) {
    const espeak_VOICE* v = list[i];
    if (v->identifier == nullptr || v->name == nullptr) continue;
    const std::string identifier = v->identifier;
    // mbrola voices need a separate program and data that are not installed.
    if (identifier.starts_with("mb/")) continue;
    // languages: a priority byte, then a NUL-terminated name; the first is the voice's own.
    const std::string language =
        v->languages != nullptr && v->languages[0] != '\0' ? bcp47FromEspeak(v->languages + 1) : "";
    engine->voices_.push_back(Voice{"espeak:" + identifier, v->name, "espeak-ng", language});
  }
  if (engine->voices_.empty()) return Failure{"espeak-ng lists no voices"};
  return engine;
}

Outcome<> EspeakEngine::speak(std::string_view sentence, const std::string& voiceName, int sampleRate,
                              const AudioSink& sink, const WordSink& words) {
  if (espeak_SetVoiceByName(voiceName.c_str()) != EE_OK) {
    return Failure{"espeak-ng could not load the voice " + voiceName};
  }
  if (sampleRate != speechSampleRate) {
    // Another rate (a second voice in a book at flite's rate): the sentence
    // is gathered and resampled whole.
    std::vector<std::int16_t> made;
    const AudioSink gather = [&](std::span<const std::int16_t> samples) {
      made.insert(made.end(), samples.begin(), samples.end());
      return true;
    };
    const double scale = static_cast<double>(sampleRate) / speechSampleRate;
    const WordSink rescaled = [&](const WordMark& word) {
      words(WordMark{word.begin, word.end, static_cast<std::uint64_t>(static_cast<double>(word.sample) * scale)});
    };
    // The recursive call takes the direct path below, and a mark at sample s arrives as s ×
    // sampleRate / speechSampleRate.
    if (auto spoken = speak(sentence, voiceName, speechSampleRate, gather, words ? rescaled : WordSink{}); !spoken) {
      return spoken;
    }
    const std::vector<std::int16_t> samples = resample(made, speechSampleRate, sampleRate);
    // An empty result from non-empty audio means the resampling failed; silent input simply
    // delivers nothing.
    if (samples.empty() && !made.empty()) return Failure{"espeak-ng's audio could not be resampled"};
    if (!samples.empty()) sink(samples);
    return Ok{};
  }
  // The length passed below includes the terminating NUL.
  const std::string text(sentence);  // espeak_Synth reads up to a NUL
  SynthTarget target{&sink, &words};
  // With POS_CHARACTER, word events report character positions counted from 1, which collect turns
  // into 0-based ranges.
  const espeak_ERROR result = espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8,
                                           nullptr, &target);
  if (result != EE_OK && !target.stopped) return Failure{"espeak-ng failed to synthesize the text"};
  return Ok{};
}

}  // namespace kestrune::app
