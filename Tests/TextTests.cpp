/*
 * Checks the UTF-8 text helpers from Text.hpp against tables of byte strings and their expected
 * results: repair and validation, trimming, counting user-perceived characters, case mapping and
 * caseless comparison, NFC, decoding to scalars, profile-name characters and quoting as a literal.
 * Each table row carries a reason string that SCOPED_TRACE attaches to any failure, so a failing
 * row names itself. The validity test depends on repairUTF8, because a string counts as valid
 * exactly when repair leaves it unchanged.
 */
#include "Text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrune::test {
namespace {

// These are the bytes that repair writes for each invalid subpart; both the repair and quoting
// tables build their expected output from them.
const std::string replacement = "\xEF\xBF\xBD";
// Repeats the replacement n times, so fffd(3) in a want means three separate replacements and not
// one replacement spanning three bytes.
std::string fffd(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += replacement;
  return out;
}

struct RepairCase {
  std::string input;
  std::string want;
  const char* why;
};

// The count of replacements follows the maximal-subpart rule. A truncated but well-formed prefix
// such as E2 82 becomes one replacement. A byte that can never start a sequence, such as C0,
// becomes its own replacement, and the byte after it is then judged alone, so C0 AF gives two. In
// the standard's example, F1 80 80, E1 80 and C2 give three replacements before b, a lone 80 gives
// one, and 80 BF gives two.
TEST(TextTests, RepairReplacesEachMaximalInvalidSubpartOnce) {
  const RepairCase cases[] = {
      {"plain ascii", "plain ascii", "valid text passes unchanged"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80", "valid multi-byte text passes unchanged"},
      {"a\x80z", "a" + fffd(1) + "z", "lone continuation byte"},
      {"\xE2\x82", fffd(1), "truncated three-byte sequence is one subpart"},
      {"a\xF0\x9F\x98", "a" + fffd(1), "truncated four-byte sequence at the end"},
      {"\xC0\xAF", fffd(2), "overlong lead C0 is never valid, then a lone continuation"},
      {"\xE0\x80\x80", fffd(3), "overlong three-byte: E0 needs A0..BF next"},
      {"\xED\xA0\x80", fffd(3), "encoded surrogate: ED needs 80..9F next"},
      {"\xF4\x90\x80\x80", fffd(4), "above U+10FFFF"},
      {"\xF5\x80", fffd(2), "F5 can never start a sequence"},
      {"\xFF", fffd(1), "FF is never valid"},
      {"a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d",
       "a" + fffd(3) + "b" + fffd(1) + "c" + fffd(2) + "d", "the standard's worked example"},
      {std::string("a\0b", 3), std::string("a\0b", 3), "NUL is valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(repairUTF8(c.input), c.want);
    // Validity is defined through repair: a row is valid exactly when its want equals its input.
    EXPECT_EQ(isValidUTF8(c.input), c.input == c.want);
    // Whatever repair produces must itself pass validation, including the rows made entirely of
    // replacements.
    EXPECT_TRUE(isValidUTF8(repairUTF8(c.input)));
  }
}

struct TrimCase {
  std::string input;
  std::string want;
  const char* why;
};

// Trimming removes controls U+0009 to U+000D, U+0085 and the Zs, Zl and Zp separators. It keeps
// format characters (Cf) such as the zero width space and the byte order mark. Only the two ends
// are trimmed; inner runs stay as they are.
TEST(TextTests, TrimWhitespaceRemovesTheUnicodeSetAtBothEndsOnly) {
  const TrimCase cases[] = {
      {"  hello  ", "hello", "spaces"},
      {"\t\n\v\f\rhello\r\n", "hello", "U+0009 to U+000D"},
      {"\xC2\x85hello\xC2\x85", "hello", "U+0085 next line"},
      {"\xE2\x80\xA8hello\xE2\x80\xA9", "hello", "U+2028 line separator, U+2029 paragraph separator (Zl, Zp)"},
      {"\xE3\x80\x80hello\xC2\xA0", "hello", "U+3000 ideographic space, U+00A0 no-break space (Zs)"},
      {"\xE2\x80\x8Bhello\xE2\x80\x8B", "\xE2\x80\x8Bhello\xE2\x80\x8B", "U+200B zero width space is Cf, kept"},
      {"\xEF\xBB\xBFhello", "\xEF\xBB\xBFhello", "U+FEFF byte order mark is Cf, kept"},
      {" a  b ", "a  b", "inner white space kept"},
      {" \t\xE3\x80\x80\n ", "", "nothing but white space"},
      {"", "", "empty"},
      {" \xC3\xA9 ", "\xC3\xA9", "non-ASCII content next to the trimmed ends"},
      {"x\xE3\x80\x80", "x", "multi-byte white space right after an ASCII character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(trimWhitespace(c.input), c.want);
  }
}

// Only spaces and tabs are trimmed here, so a line break at either end stops the trim, and the
// spaces inside "\n a \r" are untouched.
TEST(TextTests, TrimSpacesAndTabsLeavesOtherWhiteSpace) {
  EXPECT_EQ(trimSpacesAndTabs(" \t a b\t "), "a b");
  EXPECT_EQ(trimSpacesAndTabs("\n a \r"), "\n a \r");
  EXPECT_EQ(trimSpacesAndTabs(" \t "), "");
}

struct CountCase {
  std::string input;
  std::size_t want;
  const char* why;
};

// Counts follow grapheme clusters rather than bytes or scalars. CR LF is one cluster, but LF CR is
// two. Regional indicators pair up, so four of them make two flags. ZWJ sequences, combining marks
// and conjoining jamo each collapse into one cluster.
TEST(TextTests, CharacterCountCountsUserPerceivedCharacters) {
  const CountCase cases[] = {
      {"", 0, "empty"},
      {"abc", 3, "ASCII"},
      {"a\r\nb", 3, "CR LF is one character"},
      {"\n\r", 2, "LF CR is two"},
      {"e\xCC\x81", 1, "letter with a combining acute accent"},
      {"\xC3\xA9t\xC3\xA9", 3, "precomposed letters"},
      {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 1, "a flag: two regional indicators"},
      {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", 2, "two flags"},
      {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 1, "family emoji joined by ZWJ"},
      {"\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8", 1, "Hangul syllable from conjoining jamo"},
      {"\xE4\xB8\xAD\xE6\x96\x87", 2, "CJK ideographs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(characterCount(c.input), c.want);
  }
}

// lowercased uses the default mapping, not the Turkish one. equalsIgnoringCase uses full case
// folding plus canonical equivalence. The sharp s row shows that byte lengths may differ between
// strings that compare equal.
TEST(TextTests, CaseMappingAndComparisonIgnoreLocale) {
  EXPECT_EQ(lowercased("Hello WORLD"), "hello world");
  EXPECT_EQ(lowercased("\xC3\x84\xC3\x96\xC3\x9C"), "\xC3\xA4\xC3\xB6\xC3\xBC");  // ÄÖÜ
  // Default (not Turkish) mapping: İ becomes i + combining dot above.
  EXPECT_EQ(lowercased("\xC4\xB0"), "i\xCC\x87");

  struct Case {
    std::string a, b;
    bool want;
    const char* why;
  };
  const Case cases[] = {
      {"Narrator", "NARRATOR", true, "ASCII letters"},
      {"narrator", "narrators", false, "different length"},
      {"a", "b", false, "different letters"},
      {"Stra\xC3\x9F" "e", "STRASSE", true, "full case folding of sharp s"},
      {"\xC3\xA9l\xC3\xA9ment", "E\xCC\x81L\xC3\x89MENT", true, "canonically equivalent spellings"},
      {"\xE2\x84\xAA", "k", true, "Kelvin sign folds to k"},
      {"", "", true, "both empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(equalsIgnoringCase(c.a, c.b), c.want);
    // Every row is checked in both argument orders, so the comparison must be symmetric.
    EXPECT_EQ(equalsIgnoringCase(c.b, c.a), c.want);
  }
}

// Decomposed input is composed, a singleton such as the Angstrom sign is replaced by its canonical
// form, and text already in NFC is returned unchanged.
TEST(TextTests, NFCComposes) {
  EXPECT_EQ(nfc("e\xCC\x81"), "\xC3\xA9");
  EXPECT_EQ(nfc("\xE2\x84\xAB"), "\xC3\x85");  // Angstrom sign -> A with ring
  EXPECT_EQ(nfc("plain"), "plain");
  EXPECT_EQ(nfc("\xC3\xA9"), "\xC3\xA9");
}

TEST(TextTests, ScalarsDecodeAndReplaceInvalidBytes) {
  EXPECT_EQ(scalars("a\xC3\xA9\xF0\x9F\x98\x80"), std::u32string(U"a\u00E9\U0001F600"));
  // A single invalid byte decodes to one U+FFFD, and the decoding continues with the next byte.
  EXPECT_EQ(scalars("a\xFF" "b"), std::u32string(U"a\uFFFDb"));
}

// Accepted are letters, the number categories Nd and Nl, combining marks, and exactly the five
// ASCII punctuation characters space, hyphen, underscore, dot and slash. Lookalikes are rejected,
// as are emoji and any value above U+10FFFF.
TEST(TextTests, ProfileNameCharacters) {
  struct Case {
    char32_t scalar;
    bool want;
    const char* why;
  };
  const Case cases[] = {
      {U'a', true, "ASCII letter"},      {U'7', true, "digit"},
      {U'\u0416', true, "Cyrillic letter"}, {U'\u4E2D', true, "ideograph"},
      {U'\u0663', true, "Arabic-Indic digit (Nd)"}, {U'\u2167', true, "Roman numeral (Nl)"},
      {U'\u0301', true, "combining mark (Mn)"},
      {U' ', true, "space"},             {U'-', true, "hyphen"},
      {U'_', true, "underscore"},        {U'.', true, "dot"},
      {U'/', true, "slash"},             {U':', false, "colon"},
      {U'\\', false, "backslash"},       {U'@', false, "at sign"},
      {U'\t', false, "tab"},             {U'\u00A0', false, "no-break space is not the space"},
      {U'\u200B', false, "zero width space"}, {U'\U0001F600', false, "emoji (So)"},
      {0x110000, false, "beyond Unicode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(isProfileNameCharacter(c.scalar), c.want);
  }
}

TEST(TextTests, QuotedLiteralEscapesLikeASourceLiteral) {
  struct Case {
    std::string input, want;
    const char* why;
  };
  const Case cases[] = {
      {"running", "\"running\"", "plain text"},
      {"a\"b'c\\d", "\"a\\\"b\\'c\\\\d\"", "quotes and backslash"},
      {"l1\nl2\r\t", "\"l1\\nl2\\r\\t\"", "line breaks and tab"},
      {std::string("x\0y", 3), "\"x\\0y\"", "NUL"},
      {"\x01\x1B\x7F", "\"\\u{01}\\u{1B}\\u{7F}\"", "other control characters"},
      {"\xC2\x85", "\"\\u{85}\"", "C1 control"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", "printable non-ASCII kept"},
      {"a\xFF", "\"a" + replacement + "\"", "invalid bytes repaired first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(quotedLiteral(c.input), c.want);
  }
}

}  // namespace
}  // namespace kestrune::test
