// characterCount, which hands ICU only the pieces of a text that can form
// clusters of several scalars, against ICU counting the whole text.
#include "Text.hpp"

#include <gtest/gtest.h>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace kestrune::test {
namespace {

/// Extended grapheme clusters of the whole text, straight from ICU.
std::size_t referenceCount(const std::string& text) {
  // The same status runs through every ICU call below; each of them does nothing once it already
  // holds a failure.
  UErrorCode status = U_ZERO_ERROR;
  // The UText reads the string in place, so `text` must outlive `utext`; invalid bytes come out as
  // replacement characters.
  icu::LocalUTextPointer utext(utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
  // A character instance for the root locale breaks at extended grapheme clusters.
  std::unique_ptr<icu::BreakIterator> breaks(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // setText is called only on success, since after a failure `breaks` may be null.
  if (U_SUCCESS(status)) breaks->setText(utext.getAlias(), status);
  EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  // The EXPECT above has already recorded the failure; 0 only lets the caller go on.
  if (U_FAILURE(status)) return 0;
  std::size_t count = 0;
  // Counting the boundaries after the first one gives one per cluster; an empty text has only the
  // first boundary, so it counts 0.
  breaks->first();
  while (breaks->next() != icu::BreakIterator::DONE) ++count;
  return count;
}

// Each case is checked both against a fixed count and against ICU on the whole text, so an error
// in the table itself also shows.
TEST(CharacterCountTests, CountsLikeICUOnTheWholeText) {
  struct Case {
    std::string input;
    std::size_t want;
    const char* why;
  };
  const Case cases[] = {
      {"", 0, "empty"},
      {"hello", 5, "ASCII"},
      {"a\r\nb", 3, "CR LF is one"},
      {"\r\r\n\n", 3, "CR, CR LF, LF"},
      {"Caf\xC3\xA9 \xE2\x80\x94 Z\xC3\xBCrich", 13, "precomposed letters and a dash are one each"},
      {"e\xCC\x81", 1, "a letter and a combining accent"},
      {"\r\xCC\x81", 2, "a control never takes a mark"},
      {"\xD8\x80" "1", 1, "a prepended sign joins the next character"},
      {"\xD8\x80\n", 2, "but not a line feed"},
      {"\xE0\xA4\x95\xE0\xA4\x83", 1, "a spacing mark joins"},
      {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB", 1, "an emoji ZWJ sequence"},
      {"a\xE2\x80\x8D\xF0\x9F\x92\xBB", 2, "a ZWJ after a letter joins it, the emoji stands alone"},
      {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 1, "an emoji with a skin tone"},
      {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xAB", 2, "three regional indicators: a flag and one more"},
      {"x\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", 3, "flags pair up after a letter"},
      {"\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8", 1, "Hangul jamo L V T"},
      {"\xEA\xB0\x80\xE1\x86\xA8!", 2, "a Hangul syllable with a trailing jamo"},
      {"#\xEF\xB8\x8F\xE2\x83\xA3", 1, "a keycap sequence on an ASCII base"},
      {"\xC2\xA9\xEF\xB8\x8F", 1, "an emoji presentation selector"},
      {"ab\xFF" "c", 4, "an invalid byte counts as one replacement character"},
      {"\xE2\x82", 1, "a cut-off sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(characterCount(c.input), c.want);
    // characterCount is called twice, so a second call with the same input is checked to give the
    // same result.
    EXPECT_EQ(characterCount(c.input), referenceCount(c.input));
  }
}

/// Random texts from scalars of every cluster-break class, mixed with
/// plain ones: the piecewise count must always equal ICU's. The seed is fixed.
TEST(CharacterCountTests, AgreesWithICUOnRandomMixtures) {
  // Scalars of many break classes, plus an invalid byte and a cut-off sequence, so random texts
  // also exercise decoding errors.
  const std::vector<std::string> scalars = {
      "a",            " ",            "\r",           "\n",           "\x01",         "\xC3\xA9",
      "\xE2\x80\x94", "\xCC\x81",     "\xE2\x80\x8D", "\xF0\x9F\x91\xA9", "\xF0\x9F\x87\xA6", "\xD8\x80",
      "\xE0\xA4\x83", "\xE0\xA4\x95", "\xE1\x84\x80", "\xE1\x85\xA1", "\xE1\x86\xA8", "\xEA\xB0\x80",
      "\xEA\xB0\x81", "\xC2\xA9",     "\xE2\x80\xA8", "\xEF\xB8\x8F", "\xF0\x9F\x8F\xBB", "\xC2\x85",
      "\xE2\x80\x8B", "\xF3\xA0\x80\x81", "\xE0\xB8\xB3", "\xFF",     "\xE2\x82",     "#",
  };
  // With the seed fixed, every run builds the same 40000 texts, so a failure can be reproduced.
  std::mt19937 random(1234567);
  std::uniform_int_distribution<std::size_t> pick(0, scalars.size() - 1);
  // Lengths from 0, so the empty text is drawn as well.
  std::uniform_int_distribution<int> length(0, 14);
  for (int round = 0; round < 40000; ++round) {
    std::string text;
    for (int n = length(random); n > 0; --n) text += scalars[pick(random)];
    // ASSERT stops at the first mismatch and prints the text that caused it.
    ASSERT_EQ(characterCount(text), referenceCount(text)) << testing::PrintToString(text);
  }
}

TEST(CharacterCountTests, CountsALongMostlyPlainTextLikeICU) {
  std::string text;
  for (int i = 0; i < 2000; ++i) {
    text += "Caf\xC3\xA9 owners in Z\xC3\xBCrich read \xE2\x80\x94 slowly.\r\n";
    // i = 0, 97, ..., 1940 adds the clustered run 21 times, scattered among long plain stretches.
    if (i % 97 == 0) text += "e\xCC\x81\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
  }
  EXPECT_EQ(characterCount(text), referenceCount(text));
}

}  // namespace
}  // namespace kestrune::test
