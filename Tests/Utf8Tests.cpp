// Encoding scalars and telling white space, for both programs.
#include "KestruneCommon/Utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrune::test {
namespace {

// Each scalar is appended after "x" to show that appendUTF8 adds to the string rather than
// replacing it. A surrogate and any value past 0x10FFFF both become the same three-byte
// replacement sequence, so the result always passes isValidUTF8.
TEST(Utf8, AppendEncodesEveryScalarAndRepairsTheRest) {
  struct Case {
    char32_t scalar;
    std::string want;
    const char* why;
  };
  const Case cases[] = {
      {U'A', "A", "ASCII"},
      {0xE9, "\xC3\xA9", "two bytes"},
      {0x20AC, "\xE2\x82\xAC", "three bytes"},
      {0x1F600, "\xF0\x9F\x98\x80", "four bytes"},
      {0xD800, "\xEF\xBF\xBD", "a surrogate is no scalar"},
      {0x110000, "\xEF\xBF\xBD", "past the last scalar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::string out = "x";
    appendUTF8(out, c.scalar);
    EXPECT_EQ(out, "x" + c.want);
    EXPECT_TRUE(isValidUTF8(out));
  }
}

// The zero-width characters 0x200B and 0xFEFF, the control 0x1F and 0x180E are not white space,
// and neither is any value past 0x10FFFF. collapseSpaces trims both ends and turns each run of
// white space into one ASCII space.
TEST(Utf8, WhiteSpaceIsCategoryZAndTheControlsThatBreakLines) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', char32_t{0x85}, char32_t{0xA0}, char32_t{0x1680},
                     char32_t{0x2000}, char32_t{0x200A}, char32_t{0x2028}, char32_t{0x2029}, char32_t{0x202F},
                     char32_t{0x205F}, char32_t{0x3000}}) {
    EXPECT_TRUE(isWhitespace(c)) << std::hex << static_cast<unsigned>(c);
  }
  for (char32_t c : {U'a', char32_t{0}, char32_t{0x1F}, char32_t{0x200B}, char32_t{0x180E}, char32_t{0xFEFF},
                     char32_t{0x110000}}) {
    EXPECT_FALSE(isWhitespace(c)) << std::hex << static_cast<unsigned>(c);
  }
  EXPECT_TRUE(isBlank(" \xE3\x80\x80\n"));
  EXPECT_FALSE(isBlank(" x "));
  EXPECT_EQ(collapseSpaces("  one \xC2\xA0\n two\t"), "one two");
}

}  // namespace
}  // namespace kestrune::test
