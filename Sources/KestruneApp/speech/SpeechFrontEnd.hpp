// The speech front end: every text the app speaks (a speak, a queue, the
// Reader, /v1/audio/speech, a render) goes through here on its way to an
// engine. Text in; out come the pieces the engine is given one at a time,
// each with the part of the source it speaks and the pause after it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "speech/MappedText.hpp"
#include "speech/Sentences.hpp"
#include "speech/Voice.hpp"

namespace kestrune::app {

/// How a voice wants its text.
struct SpeechStyle {
  bool english = false;   ///< English normalisation (English voices only)
  bool dayFirst = false;  ///< numeric dates day first (British English)
  bool ascii = false;     ///< folded for flite's ASCII front end
  bool heading = false;   ///< the whole text is a heading (a chapter's title)
  std::size_t maximumLength = 400;  ///< longer sentences are cut at a clause
};

/// The style for a voice: English rules for a language "en…", folding for flite.
SpeechStyle speechStyleFor(const Voice& voice);

/// One piece of speech.
struct SpeechPiece {
  MappedText spoken;            ///< what the engine is given, mapped to bytes of the source
  std::size_t sourceBegin = 0;  ///< the bytes [sourceBegin, sourceEnd) of the source it speaks
  std::size_t sourceEnd = 0;
  SpeechPause pause = SpeechPause::none;  ///< the silence after it
};

/// A text ready to be spoken: the source and its pieces.
struct SpokenText {
  std::string source;
  std::vector<SpeechPiece> pieces;
};

/// The pieces `source` is spoken in, in order: laid out (SpeechLayout.hpp),
/// cut into sentences (Sentences.hpp), normalised for English voices
/// (EnglishText.hpp), folded for flite (FliteFolding.hpp) and tidied (one
/// space between words, none before punctuation). A piece with nothing to
/// say is dropped, its pause going to the piece before. Linear in the
/// source's length.
std::vector<SpeechPiece> prepareSpeech(std::string_view source, const SpeechStyle& style);

}  // namespace kestrune::app
