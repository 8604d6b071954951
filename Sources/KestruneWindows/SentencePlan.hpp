// The sentences of the Reader's text and what the Reader asks of them: the
// sentence under a clicked offset, and where paragraphs start.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "Messages.hpp"

namespace kestrune::windows {

class SentencePlan {
 public:
  SentencePlan() = default;
  /// `sentences` are in order and do not overlap (as decoded); offsets count
  /// code points of `text`.
  SentencePlan(std::string_view text, std::vector<Span> sentences);

  int count() const { return static_cast<int>(sentences_.size()); }
  const Span& operator[](int index) const { return sentences_[static_cast<std::size_t>(index)]; }

  /// The sentence containing `offset`; in the gap between two sentences, the
  /// one that follows (reading starts there). None past the last sentence.
  std::optional<int> sentenceAt(int offset) const;

  /// A paragraph starts at the first sentence and at every sentence with a
  /// line break between it and the sentence before.
  bool startsParagraph(int index) const { return paragraphStart_[static_cast<std::size_t>(index)]; }
  /// The start of the paragraph before the one holding `current` (the first
  /// sentence when there is none before).
  int previousParagraph(int current) const;
  /// The start of the paragraph after the one holding `current`, if any.
  std::optional<int> nextParagraph(int current) const;

 private:
  std::vector<Span> sentences_;
  std::vector<bool> paragraphStart_;
};

}  // namespace kestrune::windows
