// Our JSON reader against nlohmann's parser, the reference it replaces: the
// same texts accepted, the same values with the same number types.
#include "IdenticalJson.hpp"
#include "Json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace kestrune::test {
namespace {

/// What the program used to do: nlohmann, never throwing, no raw NUL.
std::optional<json> referenceParse(std::string_view text) {
  // Any raw NUL byte is refused before the reference parser runs, so such texts count as rejected
  // whatever the library would do with them.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // With allow_exceptions false, a syntax error yields a discarded value instead of an exception,
  // and the null callback keeps every parsed value.
  json value = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Both parsers must agree on whether the text is valid and, when it is, give identical values.
// PrintToString shows the text with its control and high bytes escaped.
void expectSameAsReference(const std::string& text) {
  const auto want = referenceParse(text);
  const auto got = parseJSON(text);
  ASSERT_EQ(got.has_value(), want.has_value()) << "text: " << testing::PrintToString(text);
  // The ASSERT above returns on any disagreement, so got always holds a value here whenever want
  // does.
  if (want) {
    EXPECT_TRUE(identicalJson(*got, *want)) << "text: " << testing::PrintToString(text);
  }
}

TEST(JsonParserTests, AgreesWithTheReferenceOnTrickyTexts) {
  struct Case {
    std::string input;
    const char* why;
  };
  // Each text only needs the two parsers to agree. The why string records the behaviour being
  // probed: white space, a byte order mark, duplicate keys, escapes, UTF-8 forms, NUL bytes,
  // number limits and broken structure.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "a ping"},
      {" \t\r\n{ \"a\" : [ 1 , 2 ] } \n", "white space everywhere it may go"},
      {"\f{}", "form feed is not JSON white space"},
      {"\xC2\xA0{}", "neither is a no-break space"},
      {"\xEF\xBB\xBF{}", "a byte order mark first is skipped"},
      {" \xEF\xBB\xBF{}", "but not after white space"},
      {"\xEF\xBB{}", "a cut-off byte order mark"},
      {"{}\xEF\xBB\xBF", "nor at the end"},
      {R"({"a":1,"a":2})", "duplicate keys: the last wins"},
      {R"({"a":{"x":[1,2]},"b":0,"a":"s"})", "a duplicate replaces a container"},
      {R"({"a":[{"a":1,"a":[]}],"a":[true]})", "duplicates at two levels"},
      {R"("\"\\\/\b\f\n\r\t")", "every short escape"},
      {R"("\u0041\u00e9\u20AC\uFFFF")", "\\u escapes, both letter cases"},
      {R"("\u0000")", "an escaped NUL is fine"},
      {R"("\ud83c\udfa7")", "a surrogate pair"},
      {R"("\ud800")", "a lone high surrogate"},
      {R"("\udc00")", "a lone low surrogate"},
      {R"("\ud800\u0041")", "a high surrogate followed by no low one"},
      {R"("\ud800\ud800")", "two high surrogates"},
      {R"("\ud800x")", "a high surrogate, then text"},
      {R"("\u12")", "too few hex digits"},
      {R"("\u12G4")", "not a hex digit"},
      {R"("\x")", "an unknown escape"},
      {R"("\')", "an escaped single quote is not JSON"},
      {"\"a\tb\"", "a raw tab inside a string"},
      {"\"a\x7f\"", "DEL is allowed raw"},
      {"\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA7\"", "raw UTF-8 of every length"},
      {"\"\xC0\xAF\"", "an overlong form"},
      {"\"\xED\xA0\x80\"", "an encoded surrogate"},
      {"\"\xF4\x90\x80\x80\"", "above U+10FFFF"},
      {"\"\xE2\x82\"", "a cut-off sequence before the quote"},
      {"\"\xE2\x82", "a cut-off sequence at the end"},
      {"\"\x80\"", "a lone continuation byte"},
      {"\"abc", "an unterminated string"},
      {"\"abcdefghijklmnop\\", "a backslash at the very end"},
      {std::string("\"a\0b\"", 5), "a raw NUL inside a string"},
      {std::string("{}\0", 3), "a raw NUL after the value"},
      {std::string("\0{}", 3), "a raw NUL first"},
      {"0", "zero"},
      {"-0", "minus zero is the integer zero"},
      {"-0.0", "minus zero as a double"},
      {"-0e0", "minus zero with an exponent"},
      {"01", "a leading zero"},
      {"-", "a lone minus"},
      {"+1", "a plus sign"},
      {".5", "no integer part"},
      {"1.", "no fraction digits"},
      {"1e", "no exponent digits"},
      {"1e+", "a signed exponent without digits"},
      {"1E+2", "upper-case exponent with a sign"},
      {"1.5e-3", "fraction and negative exponent"},
      {"18446744073709551615", "the largest unsigned"},
      {"18446744073709551616", "one beyond: a double"},
      {"9223372036854775807", "the largest signed, unsigned here"},
      {"-9223372036854775808", "the smallest signed"},
      {"-9223372036854775809", "one below: a double"},
      {"123456789012345678901234567890", "a long integer"},
      {"0.1", "not exactly representable"},
      {"2.2250738585072011e-308", "near the smallest normal"},
      {"4.9e-324", "the smallest subnormal"},
      {"1e-400", "underflows to zero"},
      {"-1e-400", "underflows to minus zero"},
      {"1.7976931348623157e308", "the largest double"},
      {"1e309", "overflows"},
      {"-1e400", "overflows negatively"},
      {"0.30000000000000000000000000000000000000000001", "many digits"},
      {"[1,]", "a trailing comma in an array"},
      {R"({"a":1,})", "a trailing comma in an object"},
      {"[,1]", "a leading comma"},
      {R"({"a" 1})", "a missing colon"},
      {R"({"a":})", "a missing value"},
      {R"({a:1})", "an unquoted key"},
      {"{1:1}", "a number as key"},
      {"[1 2]", "a missing comma"},
      {"[1}", "a mismatched closer"},
      {R"({"a":1])", "a mismatched closer in an object"},
      {"[[[]]", "an unclosed array"},
      {"]", "a lone closer"},
      {"true", "true"},
      {"tru", "a cut-off literal"},
      {"trUe", "a literal with a wrong letter"},
      {"nulls", "a literal with trailing letters"},
      {"null null", "two values"},
      {"[] []", "two arrays"},
      {"", "nothing"},
      {" ", "only white space"},
      {"/* c */ {}", "comments are not JSON"},
      {"[\"x\",{\"y\":[null,false,{}]},-1.25e2,[]]", "a mixed nest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    expectSameAsReference(c.input);
  }
}

TEST(JsonParserTests, TypesNumbersLikeTheReference) {
  // The type decides how an id is echoed, so it is checked by name too.
  struct Case {
    const char* input;
    json::value_t want;
  };
  // 0 reads as unsigned while -0 and -1 read as signed integers, and values just past the unsigned
  // or signed 64-bit range become floats.
  const Case cases[] = {
      {"0", json::value_t::number_unsigned},           {"-0", json::value_t::number_integer},
      {"-1", json::value_t::number_integer},           {"1.0", json::value_t::number_float},
      {"1e2", json::value_t::number_float},            {"18446744073709551616", json::value_t::number_float},
      {"-9223372036854775809", json::value_t::number_float},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto value = parseJSON(c.input);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->type(), c.want);
  }
}

TEST(JsonParserTests, ReadsLongStringsAndDeepNestingLikeTheReference) {
  // The 5 MiB strings test long text three ways: plain inside a message, around an escape, and
  // ending with a raw control byte, which JSON forbids inside strings.
  const std::string pad(5 * 1024 * 1024, 'x');
  expectSameAsReference(R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{"pad":")" + pad + "\"}}");
  expectSameAsReference("\"" + pad + "\\n" + pad + "\"");
  expectSameAsReference("\"" + pad + "\x01\"");
  // The texts nest 100000 arrays and then 100000 objects. The last text drops one closer, so both
  // parsers must reject it.
  const std::size_t depth = 100000;
  expectSameAsReference(std::string(depth, '[') + std::string(depth, ']'));
  std::string objects;
  for (std::size_t i = 0; i < depth; ++i) objects += "{\"a\":";
  expectSameAsReference(objects + "1" + std::string(depth, '}'));
  expectSameAsReference(objects + "1" + std::string(depth - 1, '}'));
}

/// Random texts from JSON fragments, most of them broken somewhere: every one
/// must get the reference's verdict and value. The seed is fixed.
TEST(JsonParserTests, AgreesWithTheReferenceOnRandomFragments) {
  // The fragments mix valid pieces with broken ones, such as a cut-off literal, a lone backslash,
  // a raw control byte and a cut-off byte sequence, so most joined texts are invalid. A bare quote
  // can also open a string that takes in the fragments after it.
  const std::vector<std::string> fragments = {
      "{",        "}",       "[",          "]",         ",",          ":",          " ",
      "\n",       "\"a\"",   "\"a\"",      "\"b\":",    "\"\\u00e9\"", "\"\\ud83c\\udfa7\"",
      "\"\\ud800\"", "\"\xC3\xA9\"", "\"\xE2\x82\"", "\"\\n\"", "1", "-0", "0.5", "1e400",
      "-12",      "1e-2",    "18446744073709551616",  "true",     "false",     "null",      "nul",
      "\xEF\xBB\xBF", "\"\x01\"", "\t",      "\"k\":1",   "x",          "\\",         "\"",
  };
  // The fixed seed makes every run try the same 30000 texts, so a disagreement can be reproduced.
  std::mt19937 random(20240607);
  std::uniform_int_distribution<std::size_t> pick(0, fragments.size() - 1);
  // Each text joins 1 to 12 fragments, and the same fragment may be picked more than once.
  std::uniform_int_distribution<int> length(1, 12);
  for (int round = 0; round < 30000; ++round) {
    std::string text;
    for (int n = length(random); n > 0; --n) text += fragments[pick(random)];
    expectSameAsReference(text);
    // HasFatalFailure becomes true once an ASSERT inside expectSameAsReference fails, so the loop
    // stops at the first disagreement instead of reporting thousands.
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace kestrune::test
