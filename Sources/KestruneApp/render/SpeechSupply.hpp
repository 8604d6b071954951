// Where a render's audio comes from: the book cut into units of speech
// (each chapter's title, then its pieces), spoken in this process or by
// worker processes, and taken by the render strictly in order.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Outcome.hpp"
#include "speech/Synthesizer.hpp"

namespace kestrune::app {

struct RenderVoices {
  std::string narrator;  ///< a voice id of the synthesizer
  std::string dialogue;  ///< used for quoted speech when dramatising
  bool dramatize = false;
};

/// One thing to say: a chapter's title (always the narrator's) or a piece
/// of its text (dialogue in the second voice when dramatising).
struct SpeechUnit {
  std::string text;
  bool title = false;

  friend bool operator==(const SpeechUnit&, const SpeechUnit&) = default;
};

/// Speaks `unit` into `sink` with `synthesizer`; a sink that returns false
/// ends it early (not a failure).
Outcome<> speakUnit(Synthesizer& synthesizer, const SpeechUnit& unit, const RenderVoices& voices,
                    const AudioSink& sink);

/// Speaks unit `index` of a fixed list into a sink; the same contract as
/// speakUnit. Runs wherever the supply speaks (possibly another process).
using UnitSpeaker = std::function<Outcome<>(std::size_t index, const AudioSink& sink)>;

class SpeechSupply {
 public:
  virtual ~SpeechSupply() = default;

  /// Delivers the audio of unit `index` to `sink`, in pieces and in order.
  /// Units are taken once each, in index order. `stopRequested` is asked
  /// before every piece and while waiting. Returns true when the whole unit
  /// was delivered, false when stopped or the sink returned false, and the
  /// reason when the speech failed.
  virtual Outcome<bool> take(std::size_t index, const AudioSink& sink,
                             const std::function<bool()>& stopRequested) = 0;
};

/// Speaks each unit in this process, when it is taken.
class InlineSpeech final : public SpeechSupply {
 public:
  explicit InlineSpeech(UnitSpeaker speaker) : speaker_(std::move(speaker)) {}
  Outcome<bool> take(std::size_t index, const AudioSink& sink, const std::function<bool()>& stopRequested) override;

 private:
  UnitSpeaker speaker_;
};

}  // namespace kestrune::app
