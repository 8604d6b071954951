// Cutting laid-out text (see SpeechLayout.hpp) into the sentences the
// engines speak one at a time, each with the pause that follows it.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace kestrune::app {

/// The silence after a piece of speech, from none to the one after a heading.
enum class SpeechPause { none, clause, sentence, paragraph, heading };

/// How long a pause is at normal speed, in seconds.
double pauseSeconds(SpeechPause pause);

/// A sentence as the bytes [begin, end) of the text it was cut from.
struct SentenceCut {
  std::size_t begin = 0;
  std::size_t end = 0;
  SpeechPause pause = SpeechPause::none;
  bool operator==(const SentenceCut&) const = default;
};

/// Cuts laid-out text into sentences. A sentence ends after ".", "!", "?"
/// or an ellipsis (with closing quotes and brackets) before white space,
/// unless the next word begins in lower case or a dash follows, or the "." ends a title
/// ("Mr.", "Dr."), a Latin abbreviation ("e.g.", "cf.", "vs."), a word that
/// takes a number before one ("No. 5", "p. 12", "Fig. 3"), or an initial
/// before a name. Chinese and Japanese full stops end one wherever they
/// stand. Every break mark ends one too, with its pause. A sentence longer
/// than `maximumLength` bytes is cut at its last clause mark (",", ";",
/// ":", a dash) or else its last space within the limit, and only where
/// it has neither, at a character boundary. Pieces are trimmed; blank ones
/// are dropped (their pause goes to the piece before). The last piece
/// pauses as a sentence when it ends as one. Linear in the text's length.
std::vector<SentenceCut> cutSentences(std::string_view text, std::size_t maximumLength = 400);

}  // namespace kestrune::app
