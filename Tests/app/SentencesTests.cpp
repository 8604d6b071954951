// Cutting text into the pieces the engines speak one at a time.
#include "speech/Sentences.hpp"

#include <gtest/gtest.h>

namespace kestrune::test {
namespace {

using app::splitSentences;
using Pieces = std::vector<std::string>;

TEST(Sentences, EndAtTerminatorsFollowedBySpaceAndAtLineBreaks) {
  struct Case {
    std::string input;
    Pieces want;
    std::string why;
  };
  // The ellipsis and curly quotes are multi-byte UTF-8, so terminators are recognised beyond
  // ASCII. In "2.5" the dot is followed by a digit, not a space, so no cut happens there.
  const Case cases[] = {
      {"", {}, "nothing"},
      {"  \n\t ", {}, "blank pieces are dropped"},
      {"One. Two! Three? Four", {"One.", "Two!", "Three?", "Four"}, "each terminator, last without one"},
      {"Version 2.5 is out.", {"Version 2.5 is out."}, "a dot inside a number is no end"},
      {"He said \"Stop!\" Then left.", {"He said \"Stop!\"", "Then left."}, "closing quote stays with its sentence"},
      {"Wait... what?! (Really.) Yes", {"Wait...", "what?!", "(Really.)", "Yes"}, "runs of terminators and brackets"},
      {"Line one\nLine two\r\n\r\nLine three", {"Line one", "Line two", "Line three"}, "line breaks end pieces"},
      {"So\xE2\x80\xA6 then \xE2\x80\x9CGo.\xE2\x80\x9D Done", {"So\xE2\x80\xA6", "then \xE2\x80\x9CGo.\xE2\x80\x9D", "Done"},
       "ellipsis character and curly quotes"},
      {"   Padded.   ", {"Padded."}, "trimmed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(splitSentences(c.input), c.want);
  }
}

TEST(Sentences, LongRunsAreCutAtSpacesOrCharacterBoundaries) {
  struct Case {
    std::string input;
    std::size_t limit;
    Pieces want;
    std::string why;
  };
  // The limit counts bytes. In the first case the space after "bbb" is the last one within 8
  // bytes, and it is dropped. "abcdefghij" at 4 gives 4, 4 and 2. Each "é" is 2 bytes and two
  // would take 4, more than 3, so each piece holds one character.
  const Case cases[] = {
      {"aaa bbb ccc ddd", 8, {"aaa bbb", "ccc ddd"}, "cut at the last space within the limit"},
      {"abcdefghij", 4, {"abcd", "efgh", "ij"}, "no space: hard cut"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 3, {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9"}, "never inside a UTF-8 character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(splitSentences(c.input, c.limit), c.want);
  }
}

}  // namespace
}  // namespace kestrune::test
