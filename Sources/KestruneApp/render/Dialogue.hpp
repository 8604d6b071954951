// Dramatised reading: quoted dialogue is spoken by a second voice.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "speech/Synthesizer.hpp"

namespace kestrune::app {

/// A run of text and who speaks it.
struct Segment {
  bool dialogue = false;
  std::string text;

  friend bool operator==(const Segment&, const Segment&) = default;
};

/// Splits `text` into narration and dialogue. Dialogue is what stands
/// between “ and ” or between a pair of straight double quotes; the quote
/// marks stay with their segment. A quote still open at the end of a
/// paragraph closes there (novels open every paragraph of a long speech
/// anew). Segments without letters or digits join their neighbour.
std::vector<Segment> splitDialogue(std::string_view text);

/// The voice for dialogue beside `narrator`: another voice of the same
/// engine and language (the female and male US English voices pair up),
/// else another voice of the same language, else the narrator itself.
std::string dialogueVoice(const std::vector<Voice>& voices, const std::string& narrator);

}  // namespace kestrune::app
