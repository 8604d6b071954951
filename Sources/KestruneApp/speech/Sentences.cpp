/*
 * Splits laid-out text into sentence ranges in one forward scan. Cutter::run checks each byte in
 * turn. A break mark ends a piece with its own pause, and an entry of fullStops ends one at once.
 * A run of terminators ends one only when white space follows and endsSentence finds no
 * abbreviation, title, initial or lower-case continuation. Clause marks and spaces seen along the
 * way are kept in clause_ and space_, so cutLong can split a sentence that reaches the limit. emit
 * trims each range and folds blank ones into the previous piece's pause.
 */
#include "speech/Sentences.hpp"

#include "KestruneCommon/Utf8.hpp"
#include "speech/SpeechLayout.hpp"

#include <algorithm>
#include <array>
#include <span>

namespace kestrune::app {
namespace {

constexpr std::string_view ellipsis = "\xE2\x80\xA6";
// Entries of fullStops end a sentence wherever they stand. Entries of wideClosers are multibyte
// closing marks carried along after a terminator. Entries of dashes stop a terminator from ending
// a sentence, and mark a clause.
constexpr std::array<std::string_view, 4> fullStops = {"\xE3\x80\x82", "\xEF\xBC\x81", "\xEF\xBC\x9F", "\xEF\xBC\x8E"};
constexpr std::array<std::string_view, 8> wideClosers = {"\xE2\x80\x9D", "\xE2\x80\x99", "\xC2\xBB", "\xE3\x80\x8D",
                                                         "\xE3\x80\x8F", "\xEF\xBC\x89", "\xE3\x80\x91", "\xE2\x80\xBA"};
constexpr std::array<std::string_view, 3> dashes = {"\xE2\x80\x94", "\xE2\x80\x93", "\xE2\x80\x95"};

/// Titles before a name: never the end of a sentence.
constexpr std::array<std::string_view, 27> titles = {
    "Mr", "Mrs", "Ms", "Mx", "Dr", "St", "Prof", "Rev", "Revd", "Gen", "Col", "Capt", "Lt", "Sgt",
    "Cpl", "Maj", "Adm", "Gov", "Sen", "Rep", "Hon", "Messrs", "Mme", "Mlle", "Mt", "Ft", "Fr"};
/// Latin and other abbreviations inside a sentence.
constexpr std::array<std::string_view, 10> inside = {"e.g", "i.e", "cf", "viz", "vs", "v", "al", "approx", "ca", "resp"};
/// Words abbreviated before a number.
constexpr std::array<std::string_view, 26> beforeNumbers = {
    "No", "no", "Nos", "nos", "Fig", "fig", "Figs", "figs", "p", "pp", "Vol", "vol", "Vols",
    "vols", "Ch", "ch", "Chap", "chap", "Sec", "sec", "Eq", "eq", "Art", "art", "Pt", "pt"};

// These are the three layout break marks; each one ends a piece on its own.
bool isBreak(char c) { return c == itemBreak || c == paragraphBreak || c == headingBreak; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
// ASCII only: no byte of a multibyte character counts as a letter here.
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || isUpper(c); }

template <std::size_t N>
bool among(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// itemBreak, like any other mark, gets the sentence pause.
SpeechPause pauseOf(char mark) {
  return mark == headingBreak ? SpeechPause::heading
         : mark == paragraphBreak ? SpeechPause::paragraph
                                  : SpeechPause::sentence;
}

// Returns the length of the first item in `list` that `text` starts with, or 0 when none does; the
// list's order decides between overlapping items.
std::size_t startsWithAny(std::string_view text, std::span<const std::string_view> list) {
  for (std::string_view item : list) {
    if (text.starts_with(item)) return item.size();
  }
  return 0;
}

/// Length of the closing quotes and brackets at the start of `text`.
std::size_t closersLength(std::string_view text) {
  std::size_t j = 0;
  for (;;) {
    // Takes ASCII closers one byte at a time, then multibyte ones, until neither matches; for
    // example, a double quote followed by ")" gives 2.
    if (j < text.size() && (text[j] == '"' || text[j] == '\'' || text[j] == ')' || text[j] == ']' || text[j] == '}')) {
      ++j;
    } else if (const std::size_t wide = startsWithAny(text.substr(j), wideClosers)) {
      j += wide;
    } else {
      return j;
    }
  }
}

/// Length of a run of terminators at the start of `text`, or 0.
std::size_t terminatorsLength(std::string_view text) {
  std::size_t j = 0;
  for (;;) {
    // For example, "?!" gives 2 and "..." gives 3.
    if (j < text.size() && (text[j] == '.' || text[j] == '!' || text[j] == '?')) {
      ++j;
    } else if (text.substr(j).starts_with(ellipsis)) {
      j += ellipsis.size();
    } else {
      return j;
    }
  }
}

/// The word before the '.' at `dot`: letters and inner dots, at most 8 bytes.
std::string_view wordBefore(std::string_view text, std::size_t dot) {
  std::size_t begin = dot;
  // Walks back over letters and dots, for at most 8 bytes.
  while (begin > 0 && dot - begin < 8 && (isLetter(text[begin - 1]) || (text[begin - 1] == '.' && begin - 1 < dot))) {
    --begin;
  }
  // Also gives nothing for a word glued to a digit or a non-ASCII byte; for example, in "3x." the
  // word "x" follows '3', so no abbreviation is matched.
  if (begin > 0 && (isLetter(text[begin - 1]) || isDigit(text[begin - 1]) ||
                    static_cast<unsigned char>(text[begin - 1]) >= 0x80)) {
    return {};  // longer than any abbreviation
  }
  while (begin < dot && text[begin] == '.') ++begin;
  return text.substr(begin, dot - begin);
}

bool startsLowerCase(std::string_view text) {
  if (text.empty()) return false;
  const char c = text[0];
  if (c >= 'a' && c <= 'z') return true;
  if (static_cast<unsigned char>(c) < 0x80) return false;
  const DecodedScalar d = decodeUTF8(text);
  if (!d.valid) return false;
  const char32_t s = d.scalar;
  // Counts every scalar from 0xDF to 0xFF except 0xF7 as lower case, and in 0x100..0x17F counts
  // odd scalars as lower case.
  if (s >= 0xDF && s <= 0xFF) return s != 0xF7;
  if (s >= 0x100 && s <= 0x17F) return s % 2 == 1;
  return s >= 0x3B1 && s <= 0x3C9;  // Greek
}

/// A roman numeral of capitals, then a word boundary.
bool startsRoman(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && std::string_view("IVXLCDM").find(text[n]) != std::string_view::npos) ++n;
  // Needs at least one numeral letter, then a non-letter or the end; so "IV." counts but "Ivy"
  // does not.
  return n > 0 && (n == text.size() || !isLetter(text[n]));
}

/// Whether the terminators [at, after) followed by white space end a
/// sentence: not before a word in lower case, nor before a dash.
bool endsSentence(std::string_view text, std::size_t at, std::size_t terminators, std::size_t after) {
  std::size_t next = after;
  while (next < text.size() && text[next] == ' ') ++next;
  // When the text ends, or a break mark comes, after the terminators, the sentence always ends.
  if (next == text.size() || isBreak(text[next])) return true;
  const std::string_view rest = text.substr(next);
  if (startsLowerCase(rest) || startsWithAny(rest, dashes) > 0) return false;
  // Only a single '.' can end an abbreviation; "!", "?", an ellipsis or a longer run ends the
  // sentence from here on.
  if (terminators != 1 || text[at] != '.') return true;
  const std::string_view word = wordBefore(text, at);
  if (word.empty()) return true;
  if (among(titles, word) || among(inside, word)) return false;
  // For example, "p. 12" and "Ch. IV" stay in one sentence, but "p. The" ends one.
  if (among(beforeNumbers, word) && (isDigit(rest[0]) || startsRoman(rest))) return false;
  // An initial before a name ("J. R. R. Tolkien"); "I" is a word.
  if (word.size() == 1 && isUpper(word[0]) && word[0] != 'I' && isUpper(rest[0])) return false;
  return true;
}

class Cutter {
 public:
  // The limit is at least 8 bytes, whatever is asked for.
  Cutter(std::string_view text, std::size_t maximumLength) : text_(text), limit_(std::max<std::size_t>(maximumLength, 8)) {}

  std::vector<SentenceCut> run() {
    std::size_t i = 0;
    while (i < text_.size()) {
      const char c = text_[i];
      if (isBreak(c)) {
        // The break mark itself is left out of the piece, and the scan resumes after it.
        emit(i, pauseOf(c));
        start_ = ++i;
        forget();
        continue;
      }
      // This is checked before terminators, so a sentence is cut as soon as it spans limit_ bytes.
      if (i - start_ >= limit_) {
        i = cutLong(i);
        continue;
      }
      const std::string_view rest = text_.substr(i);
      if (const std::size_t stop = startsWithAny(rest, fullStops)) {
        // A full stop needs no white space after it; any closers that follow stay inside the
        // sentence.
        const std::size_t end = i + stop + closersLength(rest.substr(stop));
        emit(end, SpeechPause::sentence);
        start_ = i = end;
        forget();
        continue;
      }
      if (const std::size_t terminators = terminatorsLength(rest)) {
        const std::size_t end = i + terminators + closersLength(rest.substr(terminators));
        // Terminators inside a word, such as the dot in "3.5", fail this test and are passed over.
        if ((end == text_.size() || isSpace(text_[end]) || isBreak(text_[end])) &&
            endsSentence(text_, i, terminators, end)) {
          emit(end, SpeechPause::sentence);
          start_ = i = end;
          forget();
          continue;
        }
        // The whole run is skipped, so a later dot in it is not tested again.
        i = end;
        continue;
      }
      // A clause mark counts only before a space, so "1,000" never offers a cut.
      if ((c == ',' || c == ';' || c == ':') && i + 1 < text_.size() && text_[i + 1] == ' ') {
        clause_ = i + 1;
      } else if (const std::size_t dash = startsWithAny(rest, dashes)) {
        clause_ = i + dash;
        i += dash;
        continue;
      } else if (c == ' ') {
        // Spaces are remembered as fallback cut points.
        space_ = i;
      }
      ++i;
    }
    // Whatever remains becomes the last piece; it pauses as a sentence only when endsAsSentence
    // finds a terminator at its end.
    emit(text_.size(), endsAsSentence() ? SpeechPause::sentence : SpeechPause::none);
    return std::move(out_);
  }

 private:
  void forget() {
    clause_ = std::string_view::npos;
    space_ = std::string_view::npos;
  }

  /// Cuts the sentence from start_, which has reached `at` and the limit.
  std::size_t cutLong(std::size_t at) {
    // No cut is made before a third of the limit; with the default of 400, a clause mark before
    // byte 133 of the sentence is ignored.
    const std::size_t least = start_ + limit_ / 3;
    std::size_t cut = at;
    SpeechPause pause = SpeechPause::none;
    if (clause_ != std::string_view::npos && clause_ >= least) {
      cut = clause_;
      pause = SpeechPause::clause;
    } else if (space_ != std::string_view::npos && space_ >= least) {
      cut = space_;
    } else {
      while (cut > start_ + 1 && (static_cast<unsigned char>(text_[cut]) & 0xC0) == 0x80) --cut;
    }
    // A cut at a clause mark pauses as a clause; a cut at a space or a character boundary has no
    // pause.
    emit(cut, pause);
    start_ = cut;
    forget();
    return cut;
  }

  bool endsAsSentence() const {
    std::size_t end = text_.size();
    while (end > start_ && isSpace(text_[end - 1])) --end;
    std::size_t k = end;
    // Past closing quotes and brackets.
    while (k > start_) {
      const char c = text_[k - 1];
      if (c == '"' || c == '\'' || c == ')' || c == ']') {
        --k;
      } else if (k - start_ >= 2 && (static_cast<unsigned char>(c) & 0xC0) == 0x80) {
        std::size_t lead = k - 1;
        while (lead > start_ && (static_cast<unsigned char>(text_[lead]) & 0xC0) == 0x80) --lead;
        const std::string_view wide = text_.substr(lead, k - lead);
        if (std::find(wideClosers.begin(), wideClosers.end(), wide) == wideClosers.end()) break;
        k = lead;
      } else {
        break;
      }
    }
    const std::string_view head = text_.substr(start_, k - start_);
    return head.ends_with('.') || head.ends_with('!') || head.ends_with('?') || head.ends_with(ellipsis) ||
           std::any_of(fullStops.begin(), fullStops.end(), [&](std::string_view s) { return head.ends_with(s); });
  }

  void emit(std::size_t end, SpeechPause pause) {
    std::size_t begin = start_;
    while (begin < end && isSpace(text_[begin])) ++begin;
    while (end > begin && isSpace(text_[end - 1])) --end;
    if (begin < end) {
      out_.push_back({begin, end, pause});
    } else if (!out_.empty()) {
      // A blank piece only passes on its pause, keeping the longer one by enum order. For example,
      // a paragraph break right after "Hi." makes that sentence pause as a paragraph.
      out_.back().pause = std::max(out_.back().pause, pause);
    }
  }

  std::string_view text_;
  std::size_t limit_;
  std::size_t start_ = 0;
  std::size_t clause_ = std::string_view::npos;  // just after the last clause mark of this sentence
  std::size_t space_ = std::string_view::npos;   // the last space of this sentence
  std::vector<SentenceCut> out_;
};

}  // namespace

// The seconds grow with the pause's rank, from 0 for none up to 0.9 after a heading.
double pauseSeconds(SpeechPause pause) {
  switch (pause) {
    case SpeechPause::none:
      return 0;
    case SpeechPause::clause:
      return 0.15;
    case SpeechPause::sentence:
      return 0.3;
    case SpeechPause::paragraph:
      return 0.6;
    case SpeechPause::heading:
      return 0.9;
  }
  return 0;
}

std::vector<SentenceCut> cutSentences(std::string_view text, std::size_t maximumLength) {
  return Cutter(text, maximumLength).run();
}

}  // namespace kestrune::app
