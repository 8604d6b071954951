#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrune::app {

/// A sentence as the bytes [begin, end) of the text it was cut from.
struct SentenceSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const SentenceSpan&) const = default;
};

/// Cuts `text` into the pieces the engines speak one at a time: a sentence
/// ends after ".", "!", "?" or an ellipsis (with any closing quotes or
/// brackets) followed by white space, and at every line break. A run without
/// such an end is cut at white space once it grows past `maximumLength` bytes
/// (or hard, on a UTF-8 character boundary, when it has no white space), so
/// that no piece takes long to synthesize. Pieces are trimmed; blank ones are
/// dropped.
std::vector<SentenceSpan> sentenceSpans(std::string_view text, std::size_t maximumLength = 400);
/// The pieces sentenceSpans finds, as strings.
std::vector<std::string> splitSentences(std::string_view text, std::size_t maximumLength = 400);

}  // namespace kestrune::app
