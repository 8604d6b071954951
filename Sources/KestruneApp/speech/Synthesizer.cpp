/*
 * Puts the loaded offline engines behind Synthesizer. make loads flite and espeak-ng, and
 * EngineSynthesizer merges their voices sorted by id and picks a default. synthesizeMarkingWords
 * prepares the text into pieces and speaks each one through speakPiece. speakPiece sends engine
 * audio through a SpeedChanger, adds the piece's pause, and maps word marks back to the source. A
 * sink that refuses audio ends the text after the current piece, with Ok rather than a failure.
 */
#include "speech/Synthesizer.hpp"

#include "KestruneCommon/Utf8.hpp"
#include "speech/EspeakEngine.hpp"
#include "speech/FliteEngine.hpp"
#include "speech/SpeedChanger.hpp"

#include <algorithm>
#include <cmath>

namespace kestrune::app {
namespace {

/// Code points of a UTF-8 text and its bytes, one against the other, read
/// forward from where the last question left off (words come in order).
class CodePoints {
 public:
  // Keeps a cursor (byte_, point_) that only moves forward, so marks asked for in order cost one
  // pass. Example: in "é a", where é is two bytes, at(2) returns 1.
  explicit CodePoints(std::string_view text) : text_(text) {}
  /// The code point that byte `target` starts.
  std::size_t at(std::size_t target) {
    // A target byte inside a multi-byte character stops at the next code point.
    seek([&] { return byte_ < target; }, target < byte_);
    return point_;
  }
  /// The byte that code point `target` starts at.
  std::size_t byte(std::size_t target) {
    seek([&] { return point_ < target; }, target < point_);
    return byte_;
  }

 private:
  template <typename Before>
  void seek(Before before, bool back) {
    // A target behind the cursor restarts the scan from the start of the text.
    if (back) byte_ = point_ = 0;
    while (byte_ < text_.size() && before()) {
      ++byte_;
      while (byte_ < text_.size() && (static_cast<unsigned char>(text_[byte_]) & 0xC0) == 0x80) ++byte_;
      ++point_;
    }
  }
  std::string_view text_;
  std::size_t byte_ = 0;
  std::size_t point_ = 0;
};

/// Offline US English voices from best to worst; the first present is the default.
constexpr std::string_view preferredDefaults[] = {"flite:slt", "espeak:gmw/en-US"};

class EngineSynthesizer final : public Synthesizer {
 public:
  explicit EngineSynthesizer(std::vector<std::unique_ptr<SpeechEngine>> engines) : engines_(std::move(engines)) {
    for (const auto& engine : engines_) {
      voices_.insert(voices_.end(), engine->voices().begin(), engine->voices().end());
    }
    // find binary-searches this list, so it must stay sorted by id; front() needs at least one
    // voice among the engines.
    std::sort(voices_.begin(), voices_.end(), [](const Voice& a, const Voice& b) { return a.id < b.id; });
    defaultVoice_ = voices_.front().id;
    // The first preferred id that is present replaces the alphabetically first voice.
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
    bool stopped = false;
    std::uint64_t delivered = 0;  // samples of `text` before the current piece
    std::uint64_t pieceStart = 0;
    // delivered counts every sample passed on, so pieceStart gives each piece's offset in the
    // whole text.
    const AudioSink counted = [&](std::span<const std::int16_t> samples) {
      delivered += samples.size();
      stopped = !sink(samples);
      return !stopped;
    };
    CodePoints points(text);
    const WordSink inText = [&](const WordMark& w) {
      // Offsets arrive as bytes of the source and leave as code points. The sample is shifted by
      // the piece's start: a word 100 samples into a piece that follows 22050 samples is marked at
      // 22150.
      words(WordMark{points.at(w.begin), points.at(w.end), pieceStart + w.sample});
    };
    for (const SpeechPiece& piece : prepare(text, voiceId)) {
      pieceStart = delivered;
      // An empty WordSink tells speakPiece not to map any word marks.
      if (auto spoken = speakPiece(piece, voiceId, speed, rate, counted, words ? inText : WordSink{}); !spoken) {
        return spoken;
      }
      // A refusing sink ends the loop after this piece, and the result is Ok.
      if (stopped) break;
    }
    return Ok{};
  }

  Outcome<> speakPiece(const SpeechPiece& piece, const std::string& voiceId, double speed, int rate,
                       const AudioSink& sink, const WordSink& words) override {
    if (find(voiceId) == nullptr) return Failure{"Unknown voice: " + voiceId};
    if (!std::isfinite(speed) || speed < minimumSpeed || speed > maximumSpeed) return Failure{"Speed out of range"};
    if (rate <= 0) return Failure{"No audio at " + std::to_string(rate) + " Hz"};
    SpeechEngine* engine = engineFor(voiceId);
    if (engine == nullptr) return Failure{"No engine for voice " + voiceId};
    // Takes the part after the first ':', so "flite:slt" gives "slt"; an id without ':' is used
    // whole.
    const std::string voiceName = voiceId.substr(voiceId.find(':') + 1);

    // A fresh changer per piece, so no tempo state carries over between pieces.
    SpeedChanger changer(rate, speed);
    bool stopped = false;
    const AudioSink throughSpeed = [&](std::span<const std::int16_t> samples) {
      if (!changer.write(samples, sink)) stopped = true;
      return !stopped;
    };
    const std::string& spoken = piece.spoken.text;
    CodePoints points(spoken);
    std::pair<std::size_t, std::size_t> told{0, 0};  // the last word told, in the source
    const WordSink inSource = [&](const WordMark& w) {
      const std::size_t begin = piece.spoken.sourceBegin(points.byte(w.begin));
      // Engine offsets are code points of the spoken text: they are turned into bytes, then mapped
      // to source positions, with end clamped to no earlier than begin.
      const std::size_t end = std::max(begin, piece.spoken.sourceEnd(points.byte(w.end)));
      // Words of one expansion ("5 pounds" for "£5") are one word of the source.
      if (begin == end || std::pair(begin, end) == told) return;
      told = {begin, end};
      // Engine samples precede the tempo change, so dividing by speed gives the position in the
      // output: at speed 2, sample 8000 becomes 4000.
      words(WordMark{begin, end, static_cast<std::uint64_t>(static_cast<double>(w.sample) / speed)});
    };
    if (auto said = engine->speak(spoken, voiceName, rate, throughSpeed, words ? inSource : WordSink{}); !said) {
      return said;
    }
    // A stopped piece gets neither its pause nor a flush.
    if (stopped) return Ok{};
    // The pause, whole: what an engine ends with varies from run to run
    // (flite's excitation is partly random), the pause does not.
    const auto pause = static_cast<std::uint64_t>(pauseSeconds(piece.pause) * rate);
    static constexpr std::int16_t zeros[1024] = {};
    for (std::uint64_t left = pause; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, std::size(zeros)));
      if (!changer.write(std::span(zeros, n), sink)) return Ok{};
      left -= n;
    }
    // Its result is not checked; the piece ends as Ok either way.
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

// An unknown voice falls back to a default SpeechStyle instead of failing.
std::vector<SpeechPiece> Synthesizer::prepare(std::string_view text, const std::string& voiceId, bool heading) const {
  const Voice* voice = find(voiceId);
  SpeechStyle style = voice != nullptr ? speechStyleFor(*voice) : SpeechStyle{};
  style.heading = heading;
  return prepareSpeech(text, style);
}

const Voice* Synthesizer::find(std::string_view id) const {
  const auto& all = voices();
  const auto it = std::lower_bound(all.begin(), all.end(), id, [](const Voice& v, std::string_view key) {
    return v.id < key;
  });
  // lower_bound gives the first id not below the key, so equality is checked for an exact match.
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
    // Reasons are joined with "; ", and the failure reports them only when neither engine loads.
    reasons += (reasons.empty() ? "" : "; ") + espeak.reason();
  }
  if (engines.empty()) return Failure{"No speech engine could be loaded: " + reasons};
  return std::unique_ptr<Synthesizer>(std::make_unique<EngineSynthesizer>(std::move(engines)));
}

}  // namespace kestrune::app
