/*
 * Checks the JSON encoder and the plain parser entry points. encodeJSON must give compact text
 * with sorted keys, raw UTF-8 and shortest round-trip numbers, and must refuse values that JSON
 * cannot carry. parseJSON must accept exactly one complete text, and nestedDeeperThan must measure
 * depth correctly, including at 100000 levels. One test encodes a value and parses it back to
 * confirm the two directions agree.
 */
#include "Json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestrune::test {
namespace {

struct EncodeCase {
  json input;
  std::string want;
  const char* why;
};

TEST(JsonTests, EncodesCompactSortedAndUnescaped) {
  // An integral double prints without a fraction, so 100.0 gives 100. Other doubles use the
  // shortest text that reads back to the same value, so 0.1 stays 0.1 and 1/3 gives sixteen 3s.
  const EncodeCase cases[] = {
      {json::object(), "{}", "empty object"},
      {json::array(), "[]", "empty array"},
      {json{{"b", 1}, {"a", json{{"d", true}, {"c", nullptr}}}}, R"({"a":{"c":null,"d":true},"b":1})",
       "keys sorted at every level, no spaces"},
      {json{{"id", 1}, {"jsonrpc", "2.0"}, {"result", json::object()}}, R"({"id":1,"jsonrpc":"2.0","result":{}})",
       "the ping reply"},
      {json("/Users/me/a.wav"), R"("/Users/me/a.wav")", "slash is not escaped"},
      {json("Grüße, 日本 🎧"), "\"Grüße, 日本 🎧\"", "non-ASCII stays raw UTF-8"},
      {json("q\"b\\"), R"("q\"b\\")", "quote and backslash escaped"},
      {json("a\nb\rc\td\be\f"), R"("a\nb\rc\td\be\f")", "short escapes for the usual controls"},
      {json(std::string("\x01\x1f\x00", 3)), R"("\u0001\u001f\u0000")", "other controls as \\u00XX"},
      {json("\x7f"), "\"\x7f\"", "DEL is not a control character in JSON"},
      {json(100.0), "100", "integral double without a fraction"},
      {json(-3.0), "-3", "negative integral double"},
      {json(0.25), "0.25", "fraction kept"},
      {json(0.1), "0.1", "shortest round-trip text"},
      {json(1.0 / 3.0), "0.3333333333333333", "shortest round-trip for a long fraction"},
      {json(42), "42", "integer"},
      {json(-7), "-7", "negative integer"},
      {json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615", "unsigned beyond int64"},
      {json{{"progress", 10.0}, {"total", 100.0}}, R"({"progress":10,"total":100})", "progress numbers"},
      {json::array({1, "x", nullptr, false}), R"([1,"x",null,false])", "array of scalars"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto text = encodeJSON(c.input);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.want);
  }
}

TEST(JsonTests, RefusesWhatJSONCannotCarry) {
  // Each value here must be refused: a non-finite number anywhere in the tree, invalid UTF-8 in a
  // string or a key at any depth, or a discarded value.
  const std::pair<json, const char*> cases[] = {
      {json(std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {json(std::numeric_limits<double>::infinity()), "infinity"},
      {json{{"result", {{"total", -std::numeric_limits<double>::infinity()}}}}, "nested negative infinity"},
      {json("ab\xff"), "invalid UTF-8 in a string"},
      {json("\xed\xa0\x80"), "an encoded surrogate"},
      {json{{"ok", 1}, {"k\xc3", 1}}, "invalid UTF-8 in a key"},
      {json::array({"fine", json{{"deep", "\xc0\xaf"}}}), "overlong form deep inside"},
      {json(json::value_t::discarded), "a discarded value"},
  };
  for (const auto& [input, why] : cases) {
    SCOPED_TRACE(why);
    EXPECT_FALSE(encodeJSON(input).has_value());
  }
}

TEST(JsonTests, EncodedTextReadsBackAsTheSameValue) {
  // The value mixes a newline, U+2028, a quote and a slash, so the round trip covers escaped and
  // raw characters alike.
  json value{{"text", "line\nbreak \u2028 \"q\" / é"}, {"n", 0.1}, {"list", {1, 2.5, "x"}}};
  auto text = encodeJSON(value);
  ASSERT_TRUE(text.has_value());
  auto back = parseJSON(*text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, value);
  EXPECT_EQ(text->find('\n'), std::string::npos) << "one line per message";
}

TEST(JsonTests, ParsesOneCompleteText) {
  struct Case {
    std::string input;
    bool parses;
    const char* why;
  };
  // Only a single value with nothing after it parses. A raw NUL does not end the text, so text
  // after a NUL, or a NUL alone at the end, still fails, and a number beyond the double range is
  // rejected.
  const Case cases[] = {
      {R"({"a":1})", true, "object"},
      {"42", true, "a scalar at top level"},
      {R"("s")", true, "a string at top level"},
      {"[1,2]", true, "array"},
      {"{} {}", false, "two values"},
      {R"({"a":1} x)", false, "trailing text"},
      {R"({"a":1)", false, "cut off"},
      {"", false, "nothing"},
      {"nul", false, "not JSON"},
      {"\"ab\xff\"", false, "invalid UTF-8 inside a string"},
      {R"("\ud800")", false, "lone surrogate escape"},
      {R"("\ud83c\udfa7")", true, "surrogate pair escape"},
      {std::string("{\"a\":\"x\0y\"}", 11), false, "raw NUL inside a string"},
      {"1e400", false, "number out of range"},
      {std::string("{}\0garbage", 10), false, "text after a NUL"},
      {std::string("1\0", 2), false, "a NUL at the end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(parseJSON(c.input).has_value(), c.parses);
  }
  // parseJSONObject accepts only an object at the top level, so an array holding an object, or
  // null, is refused.
  EXPECT_TRUE(parseJSONObject(R"({"a":[1]})").has_value());
  EXPECT_FALSE(parseJSONObject("[{}]").has_value());
  EXPECT_FALSE(parseJSONObject("null").has_value());
}

TEST(JsonTests, ParsesAndMeasuresDeepNestingWithoutRecursion) {
  // Runs on the test's main thread; the server does the same on its 4 MiB
  // input thread.
  constexpr std::size_t depth = 100000;
  std::string text = std::string(depth, '[') + std::string(depth, ']');
  auto value = parseJSON(text);
  ASSERT_TRUE(value.has_value());
  EXPECT_TRUE(value->is_array());
  // A text of depth n is deeper than n-1 but not deeper than n, so 100000 levels pass the check
  // against 99999 and fail the check against 100000.
  EXPECT_TRUE(nestedDeeperThan(*value, depth - 1));
  EXPECT_FALSE(nestedDeeperThan(*value, depth));
}

TEST(JsonTests, MeasuresNestingDepth) {
  struct Case {
    const char* text;
    std::size_t depth;  // deeper than depth - 1, not deeper than depth
  };
  // Depth counts containers along the deepest path: a scalar is 0 and [] is 1. In
  // {"a":[1,{"b":{}}]} the path is object, array, object, object, which gives 4.
  const Case cases[] = {
      {"1", 0}, {"[]", 1}, {"{}", 1}, {R"({"a":[1,{"b":{}}]})", 4}, {R"([[],[[[]]],{}])", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = parseJSON(c.text);
    ASSERT_TRUE(value.has_value());
    EXPECT_FALSE(nestedDeeperThan(*value, c.depth));
    // Depth 0 has no lower bound to check, and c.depth - 1 would wrap around in the unsigned
    // size_t.
    if (c.depth > 0) {
      EXPECT_TRUE(nestedDeeperThan(*value, c.depth - 1));
    }
  }
}

}  // namespace
}  // namespace kestrune::test
