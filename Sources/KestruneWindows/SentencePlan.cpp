/*
 * Finds the paragraph breaks once, in the constructor, by looking for line breaks between
 * sentences. After that, lookups only binary-search the sentences by end offset or walk the
 * per-sentence flags.
 */
#include "SentencePlan.hpp"

#include <algorithm>

#include "KestruneCommon/Utf8.hpp"

namespace kestrune::windows {

// paragraphStart_ is sized from sentences_ after the move; that works only because sentences_ is
// declared first in the class.
SentencePlan::SentencePlan(std::string_view text, std::vector<Span> sentences)
    : sentences_(std::move(sentences)), paragraphStart_(sentences_.size(), false) {
  const std::u32string points = scalars(text);
  const auto lineBreakIn = [&](int from, int to) {
    // The span ends are clamped into the text, so a gap reaching past either end of the text is
    // read only up to that end.
    const auto first = points.begin() + std::clamp(from, 0, static_cast<int>(points.size()));
    const auto last = points.begin() + std::clamp(to, 0, static_cast<int>(points.size()));
    return std::any_of(first, last, [](char32_t c) { return c == U'\n' || c == U'\r' || c == U'\u2029'; });
  };
  for (std::size_t i = 0; i < sentences_.size(); ++i)
    paragraphStart_[i] = i == 0 || lineBreakIn(sentences_[i - 1].end, sentences_[i].start);
}

// Needs the spans in order of end. With spans [0,10) and [12,20), offsets 10 and 11 both give 1,
// and offset 20 gives none.
std::optional<int> SentencePlan::sentenceAt(int offset) const {
  // The first sentence that ends after the offset holds it, or follows it.
  const auto found = std::upper_bound(sentences_.begin(), sentences_.end(), offset,
                                      [](int o, const Span& s) { return o < s.end; });
  if (found == sentences_.end()) return std::nullopt;
  return static_cast<int>(found - sentences_.begin());
}

int SentencePlan::previousParagraph(int current) const {
  int start = std::clamp(current, 0, count() - 1);
  while (start > 0 && !startsParagraph(start)) --start;  // the start of the current paragraph
  if (start == 0) return 0;
  // With paragraphs starting at 0, 3 and 5, current 6 finds 5, steps to 4 and walks back to 3;
  // current 4 finds 3 and ends at 0.
  --start;
  while (start > 0 && !startsParagraph(start)) --start;
  return start;
}

std::optional<int> SentencePlan::nextParagraph(int current) const {
  for (int i = std::max(current + 1, 0); i < count(); ++i)
    if (startsParagraph(i)) return i;
  return std::nullopt;
}

}  // namespace kestrune::windows
