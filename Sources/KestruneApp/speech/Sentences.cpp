#include "speech/Sentences.hpp"

namespace kestrune::app {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool isClosing(char c) { return c == '"' || c == '\'' || c == ')' || c == ']' || c == '}'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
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
void appendBounded(std::vector<std::string>& out, std::string_view piece, std::size_t maximumLength) {
  piece = trim(piece);
  while (piece.size() > maximumLength) {
    std::size_t cut = piece.find_last_of(" \t\n\r\f\v", maximumLength);
    if (cut == std::string_view::npos || cut == 0) {
      cut = maximumLength;
      while (cut > 0 && (static_cast<unsigned char>(piece[cut]) & 0xC0) == 0x80) --cut;
      if (cut == 0) cut = maximumLength;
    }
    std::string_view head = trim(piece.substr(0, cut));
    if (!head.empty()) out.emplace_back(head);
    piece = trim(piece.substr(cut));
  }
  if (!piece.empty()) out.emplace_back(piece);
}

}  // namespace

std::vector<std::string> splitSentences(std::string_view text, std::size_t maximumLength) {
  if (maximumLength == 0) maximumLength = 1;
  std::vector<std::string> out;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\n' || text[i] == '\r') {
      appendBounded(out, text.substr(start, i - start), maximumLength);
      start = ++i;
      continue;
    }
    const std::size_t end = terminatorLength(text, i);
    if (end > 0 && (i + end == text.size() || isSpace(text[i + end]))) {
      appendBounded(out, text.substr(start, i + end - start), maximumLength);
      start = i = i + end;
      continue;
    }
    i += end > 0 ? end : 1;
  }
  appendBounded(out, text.substr(start), maximumLength);
  return out;
}

}  // namespace kestrune::app
