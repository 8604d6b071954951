// Where a render's audio comes from: the book cut into units of speech
// (each chapter's title, then its pieces), each spoken and encoded on its
// own, in this process or by worker processes, and taken by the render
// strictly in order.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Outcome.hpp"
#include "audio/AacEncoder.hpp"
#include "speech/Synthesizer.hpp"

namespace kestrune::app {

struct RenderVoices {
  std::string narrator;  ///< a voice id of the synthesizer
  std::string dialogue;  ///< used for quoted speech when dramatising
  bool dramatize = false;
  int sampleRate = speechSampleRate;  ///< the book's one rate: the narrator's own
};

/// The silence that follows a unit, as a reader pauses: short between two
/// pieces of one paragraph, longer between paragraphs, after a title and
/// at a chapter's end.
enum class Pause { sentence, paragraph, title, chapter };

/// One thing to say: a chapter's title (always the narrator's) or a piece
/// of its text (dialogue in the second voice when dramatising), and the
/// pause after it.
struct SpeechUnit {
  std::string text;
  bool title = false;
  Pause after = Pause::paragraph;

  friend bool operator==(const SpeechUnit&, const SpeechUnit&) = default;
};

/// Speaks `unit` into `sink` with `synthesizer`, at the voices' sampleRate;
/// a sink that returns false ends it early (not a failure).
Outcome<> speakUnit(Synthesizer& synthesizer, const SpeechUnit& unit, const RenderVoices& voices,
                    const AudioSink& sink);

/// Speaks and encodes unit `index` of a fixed list into packets, as
/// encodeUnit does. Runs wherever the supply works (possibly another
/// process).
using UnitEncoder = std::function<Outcome<>(std::size_t index, const PacketSink& sink)>;

class SpeechSupply {
 public:
  virtual ~SpeechSupply() = default;

  /// Delivers the packets of unit `index` to `sink`, in order. Units are
  /// taken once each, in index order. `stopRequested` is asked before
  /// every packet and while waiting. Returns true when the whole unit was
  /// delivered, false when stopped or the sink returned false, and the
  /// reason when the speech failed.
  virtual Outcome<bool> take(std::size_t index, const PacketSink& sink,
                             const std::function<bool()>& stopRequested) = 0;
};

/// Speaks and encodes each unit in this process, when it is taken.
class InlineSpeech final : public SpeechSupply {
 public:
  explicit InlineSpeech(UnitEncoder encoder) : encoder_(std::move(encoder)) {}
  Outcome<bool> take(std::size_t index, const PacketSink& sink, const std::function<bool()>& stopRequested) override;

 private:
  UnitEncoder encoder_;
};

}  // namespace kestrune::app
