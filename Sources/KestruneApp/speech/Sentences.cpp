#include "speech/Sentences.hpp"

namespace kestrune::app {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool isClosing(char c) { return c == '"' || c == '\'' || c == ')' || c == ']' || c == '}'; }

/// [begin, end) of `text` without white space at either end.
SentenceSpan trim(std::string_view text, SentenceSpan span) {
  while (span.begin < span.end && isSpace(text[span.begin])) ++span.begin;
  while (span.end > span.begin && isSpace(text[span.end - 1])) --span.end;
  return span;
}

/// Length of the sentence end (terminator plus closers) that starts at `i`, or 0.
/// Multi-byte closers (curly quotes, the ellipsis character) are matched as bytes.
std::size_t terminatorLength(std::string_view text, std::size_t i) {
  static constexpr std::string_view ellipsis = "\xE2\x80\xA6";     // U+2026
  static constexpr std::string_view rightDouble = "\xE2\x80\x9D";  // U+201D
  static constexpr std::string_view rightSingle = "\xE2\x80\x99";  // U+2019
  std::size_t j = i;
  if (text[j] == '.' || text[j] == '!' || text[j] == '?') {
    ++j;
  } else if (text.substr(j).starts_with(ellipsis)) {
    j += ellipsis.size();
  } else {
    return 0;
  }
  for (;;) {
    if (j < text.size() && (text[j] == '.' || text[j] == '!' || text[j] == '?' || isClosing(text[j]))) {
      ++j;
    } else if (text.substr(j).starts_with(rightDouble) || text.substr(j).starts_with(rightSingle) ||
               text.substr(j).starts_with(ellipsis)) {
      j += 3;
    } else {
      break;
    }
  }
  return j - i;
}

/// Cuts an over-long piece at its last white space before the limit, or at a
/// character boundary when it has none.
void appendBounded(std::vector<SentenceSpan>& out, std::string_view text, SentenceSpan piece,
                   std::size_t maximumLength) {
  piece = trim(text, piece);
  while (piece.end - piece.begin > maximumLength) {
    const std::string_view rest = text.substr(piece.begin, piece.end - piece.begin);
    std::size_t cut = rest.find_last_of(" \t\n\r\f\v", maximumLength);
    if (cut == std::string_view::npos || cut == 0) {
      cut = maximumLength;
      while (cut > 0 && (static_cast<unsigned char>(rest[cut]) & 0xC0) == 0x80) --cut;
      if (cut == 0) cut = maximumLength;
    }
    const SentenceSpan head = trim(text, {piece.begin, piece.begin + cut});
    if (head.begin < head.end) out.push_back(head);
    piece = trim(text, {piece.begin + cut, piece.end});
  }
  if (piece.begin < piece.end) out.push_back(piece);
}

}  // namespace

std::vector<SentenceSpan> sentenceSpans(std::string_view text, std::size_t maximumLength) {
  if (maximumLength == 0) maximumLength = 1;
  std::vector<SentenceSpan> out;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\n' || text[i] == '\r') {
      appendBounded(out, text, {start, i}, maximumLength);
      start = ++i;
      continue;
    }
    const std::size_t end = terminatorLength(text, i);
    if (end > 0 && (i + end == text.size() || isSpace(text[i + end]))) {
      appendBounded(out, text, {start, i + end}, maximumLength);
      start = i = i + end;
      continue;
    }
    i += end > 0 ? end : 1;
  }
  appendBounded(out, text, {start, text.size()}, maximumLength);
  return out;
}

std::vector<std::string> splitSentences(std::string_view text, std::size_t maximumLength) {
  std::vector<std::string> out;
  for (const SentenceSpan& span : sentenceSpans(text, maximumLength)) {
    out.emplace_back(text.substr(span.begin, span.end - span.begin));
  }
  return out;
}

}  // namespace kestrune::app
