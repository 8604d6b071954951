/*
 * Turns source text into the pieces an engine speaks, keeping each piece tied to the source bytes
 * it came from. prepareSpeech lays the text out and cuts it into sentences. Each slice then goes
 * through English normalisation, ASCII folding and tidy, in that order, all as MappedText so
 * offsets survive every rewrite. speechStyleFor decides which of these steps a voice gets.
 */
#include "speech/SpeechFrontEnd.hpp"

#include "speech/EnglishText.hpp"
#include "speech/FliteFolding.hpp"
#include "speech/SpeechLayout.hpp"

#include <algorithm>

namespace kestrune::app {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool isPunctuation(char c) { return c == ',' || c == '.' || c == ';' || c == ':' || c == '!' || c == '?'; }
bool isWordByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         static_cast<unsigned char>(c) >= 0x80;
}

/// One space between words, none at the ends nor before punctuation, no
/// comma after a comma or a sentence's end and none to begin with.
MappedText tidy(const MappedText& piece) {
  TextRewriter out(piece);
  const std::string_view t = piece.text;
  char lastKept = '\0';  // the last byte of the new text that is no space
  std::size_t i = 0;
  while (i < t.size()) {
    if (isSpace(t[i])) {
      std::size_t end = i;
      while (end < t.size() && isSpace(t[end])) ++end;
      out.keep(i);
      // Space is dropped at the start, at the end and before punctuation. Elsewhere a run that is
      // already one plain space is kept, and any other run becomes one space.
      const bool drop = lastKept == '\0' || end == t.size() || isPunctuation(t[end]);
      if (drop) {
        out.drop(end);
      } else if (end - i != 1 || t[i] != ' ') {
        out.replace(end, " ");
      }
      i = end;
      continue;
    }
    // A comma, semicolon or colon at the start, or right after another clause or sentence mark, is
    // dropped; for example, "a, , b" becomes "a, b".
    if ((t[i] == ',' || t[i] == ';' || t[i] == ':') &&
        (lastKept == '\0' || lastKept == ',' || lastKept == ';' || lastKept == '.' || lastKept == '!' || lastKept == '?')) {
      out.keep(i);
      out.drop(i + 1);
      ++i;
      continue;
    }
    lastKept = t[i];
    ++i;
  }
  return out.finish();
}

// A piece counts only if it holds a letter, a digit or a non-ASCII byte; punctuation alone says
// nothing.
bool saysSomething(std::string_view text) { return std::any_of(text.begin(), text.end(), isWordByte); }

}  // namespace

SpeechStyle speechStyleFor(const Voice& voice) {
  SpeechStyle style;
  // Tags "en" and "en-…" get English rules, and of those, every tag that does not start with
  // "en-US" reads numeric dates day first.
  style.english = voice.language == "en" || voice.language.starts_with("en-");
  style.dayFirst = style.english && !voice.language.starts_with("en-US");
  // Only voices whose provider is "flite" have their text folded to ASCII.
  style.ascii = voice.provider == "flite";
  return style;
}

std::vector<SpeechPiece> prepareSpeech(std::string_view source, const SpeechStyle& style) {
  const MappedText laidOut = layoutSpeech(source, LayoutOptions{style.english});
  std::vector<SpeechPiece> pieces;
  for (const SentenceCut& cut : cutSentences(laidOut.text, style.maximumLength)) {
    MappedText spoken = laidOut.slice(cut.begin, cut.end);
    if (style.english) {
      // A piece is normalised as a heading when the whole text is a heading or when this cut ends
      // at a heading break.
      const bool heading = style.heading || cut.pause == SpeechPause::heading;
      spoken = normaliseEnglish(spoken, EnglishOptions{heading, style.dayFirst});
    }
    if (style.ascii) spoken = foldForFlite(spoken);
    spoken = tidy(spoken);
    if (!saysSomething(spoken.text)) {
      // A silent piece passes its pause to the piece before, which keeps the longer of the two.
      if (!pieces.empty()) pieces.back().pause = std::max(pieces.back().pause, cut.pause);
      continue;
    }
    SpeechPiece piece;
    // A long sentence cut inside a replacement ("a link to debian.org")
    // leaves the address to the piece before.
    const std::size_t previousEnd = pieces.empty() ? 0 : pieces.back().sourceEnd;
    piece.sourceBegin = std::max(laidOut.sourceBegin(cut.begin), previousEnd);
    // The end is held at no less than sourceBegin, so a piece's source range is never inverted.
    piece.sourceEnd = std::max(piece.sourceBegin, laidOut.sourceEnd(cut.end));
    piece.pause = cut.pause;
    piece.spoken = std::move(spoken);
    pieces.push_back(std::move(piece));
  }
  // When the whole text is a heading, its last piece takes the heading pause, whatever its last
  // sentence had.
  if (style.heading && !pieces.empty()) pieces.back().pause = SpeechPause::heading;
  return pieces;
}

}  // namespace kestrune::app
