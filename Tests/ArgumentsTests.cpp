/*
 * Checks how Arguments validates the raw JSON object of a tool call, and how its typed readers,
 * validateProfileName and absolutePath report values or exact error messages. Most tests fill a
 * table of Case structs and loop over it under SCOPED_TRACE with each case's reason. Each case's
 * result goes through messageOf, so an empty string stands for success and one comparison covers
 * both outcomes. argumentsOf builds the Arguments each reader test needs and turns a refused
 * object into a recorded failure. One test follows the text from the parsed message through
 * parseSpeechPayload into speechBody, checking the buffer's address to prove it is moved and not
 * copied.
 */
#include "Arguments.hpp"
#include "SpeechPayload.hpp"
#include "ToolCatalog.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace kestrune::test {
namespace {

// The names a speech call may carry, and the default allowed set for argumentsOf; the expected
// messages list them in ascending order.
const std::set<std::string> speakArguments = {"text", "profile", "voice", "speed", "wait"};

// Builds Arguments for a reader test. If make refuses the object, the refusal is recorded as a
// failure with its message, and an Arguments made from an empty object is returned instead. The
// test then goes on, and its reader reports whatever an empty call gives.
Arguments argumentsOf(const json& raw, const std::set<std::string>& allowed = speakArguments) {
  auto made = Arguments::make(raw, allowed);
  if (!made) {
    ADD_FAILURE() << "unexpected: " << made.error().message;
    // Dereferenced without a check, because an empty object is expected to be accepted for any
    // allowed set, as the last case of the unknown-names test requires.
    return *Arguments::make(json::object(), allowed);
  }
  return *made;
}

/// The error message of a failed result, or "" when it succeeded.
template <class T>
std::string messageOf(const Expected<T>& result) {
  // Success maps to the empty string, so a table can use "" to mean both accepted and no error.
  return result ? std::string() : result.error().message;
}

// Only one unknown name is reported, the first in sorted order: foo and bar arrive, bar sorts
// first, so 'bar' is named. The allowed names follow in ascending order, joined by ", " and closed
// by ".", so an empty set gives "Allowed: .".
TEST(ArgumentsTests, UnknownNamesReportTheFirstSortedNameAndTheSortedAllowedList) {
  struct Case {
    json raw;
    std::set<std::string> allowed;
    std::string want;  // "" = accepted
    const char* why;
  };
  // The fourth case relies on byte (code point) order: 'alpha' sorts before both 'zeta' and the
  // non-ASCII name, and the one-name allowed set prints as "b.".
  const Case cases[] = {
      {{{"text", "hi"}, {"foo", 1}, {"bar", 2}}, speakArguments,
       "Invalid arguments: unknown parameter 'bar'. Allowed: profile, speed, text, voice, wait.",
       "bar sorts before foo; allowed names ascending"},
      {{{"x", nullptr}}, {}, "Invalid arguments: unknown parameter 'x'. Allowed: .",
       "tools without arguments list nothing; a null member still counts"},
      {{{"Text", "hi"}}, speakArguments,
       "Invalid arguments: unknown parameter 'Text'. Allowed: profile, speed, text, voice, wait.",
       "names are case-sensitive"},
      {{{"zeta", 1}, {"\xC3\xA9t\xC3\xA9", 1}, {"alpha", 1}}, {"b"},
       "Invalid arguments: unknown parameter 'alpha'. Allowed: b.", "code point order puts ASCII first"},
      {{{"text", "hi"}, {"wait", nullptr}}, speakArguments, "", "allowed names, null values included"},
      {json::object(), {}, "", "empty object with an empty allowed set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto made = Arguments::make(c.raw, c.allowed);
    EXPECT_EQ(messageOf(made), c.want);
    // On success, the stored object must equal the input member for member, null values included,
    // so validation neither drops nor rewrites anything.
    if (made) { EXPECT_EQ(made->raw(), c.raw); }
  }
}

// The allowed sets come from ToolCatalog, and both tools must map to an empty set, which the
// "Allowed: ." message shows.
TEST(ArgumentsTests, EveryToolWithoutArgumentsRefusesAnyMember) {
  for (const char* tool : {"stop_speaking", "list_profiles"}) {
    SCOPED_TRACE(tool);
    const auto made = Arguments::make({{"force", true}}, ToolCatalog::allowedArguments(tool));
    EXPECT_EQ(messageOf(made), "Invalid arguments: unknown parameter 'force'. Allowed: .");
  }
}

TEST(ArgumentsTests, TextIsRequiredNonBlankAndReturnedUntrimmed) {
  const std::string required = "Invalid arguments: 'text' is required and must be a non-empty string.";
  struct Case {
    json raw;
    std::string want;  // the value, or the message when fails is set
    bool fails;
    const char* why;
  };
  // The last case pairs ASCII white space with non-ASCII characters the test names as white space
  // and line breaks; a text made only of these is refused like an empty one.
  const Case cases[] = {
      {{{"text", "  hello \n"}}, "  hello \n", false, "surrounding white space kept"},
      {{{"text", "x"}}, "x", false, "one character"},
      {json::object(), required, true, "missing"},
      {{{"text", nullptr}}, required, true, "null"},
      {{{"text", 5}}, required, true, "number"},
      {{{"text", true}}, required, true, "boolean"},
      {{{"text", json::array({"a"})}}, required, true, "array"},
      {{{"text", ""}}, required, true, "empty"},
      {{{"text", " \t\r\n\xE3\x80\x80\xC2\x85"}}, required, true, "only white space and line breaks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case gets a fresh Arguments, since takeText removes the value it returns, as the move
    // test below shows.
    const auto text = argumentsOf(c.raw).takeText("text");
    // A failing case compares its message. A passing case compares its value, and an unexpected
    // failure is turned into "failed: " plus the message, so the mismatch shows why.
    EXPECT_EQ(c.fails ? messageOf(text) : (text ? text->value : "failed: " + messageOf(text)), c.want);
  }
}

// The limit counts user-perceived characters, not bytes or code points. A 500000-letter ASCII
// string passes, and one more letter fails with 500001 in the message.
TEST(ArgumentsTests, TextLimitCountsUserPerceivedCharacters) {
  const std::string atLimit(500000, 'a');
  EXPECT_TRUE(argumentsOf({{"text", atLimit}}).takeText("text"));
  EXPECT_EQ(messageOf(argumentsOf({{"text", atLimit + "b"}}).takeText("text")),
            "Invalid arguments: 'text' is too long (500001 characters; limit 500000).");

  // 500000 accented letters written with combining marks: 1 million code points, still at the limit.
  std::string combined;
  // Each 'e' plus combining mark is three bytes and two code points but one character, so 500000
  // of them make 1.5 million bytes and still sit exactly at the limit.
  for (int i = 0; i < 500000; ++i) combined += "e\xCC\x81";
  EXPECT_TRUE(argumentsOf({{"text", combined}}).takeText("text"));
  // The eight appended bytes must count as exactly one more character, giving the 500001 in the
  // message.
  EXPECT_EQ(messageOf(argumentsOf({{"text", combined + "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"}}).takeText("text")),
            "Invalid arguments: 'text' is too long (500001 characters; limit 500000).");
  // The key named is the one asked for.
  EXPECT_EQ(messageOf(argumentsOf({{"body", atLimit + " "}}, {"body"}).takeText("body")),
            "Invalid arguments: 'body' is too long (500001 characters; limit 500000).");
}

// Ownership end to end: make takes the moved JSON, parseSpeechPayload takes the text out of it,
// and speechBody moves it into the request body. The data pointer captured at the start must still
// match at every step.
TEST(ArgumentsTests, TheTextGoesFromTheMessageToTheRequestBodyWithoutACopy) {
  // 1000 characters of 2000 code points; long enough to live on the heap.
  std::string accented;
  // Each repetition is three bytes, giving 3000 bytes in all; that is too long for a small-string
  // buffer, so the string sits on the heap and an equal data pointer can only mean the same
  // allocation was passed along.
  for (int i = 0; i < 1000; ++i) accented += "e\xCC\x81";
  json raw = {{"text", accented}, {"voice", " v1 "}, {"speed", 1.5}};
  // The address of the text's characters inside the JSON, taken before anything is moved out of
  // it.
  const char* buffer = raw["text"].get_ref<const std::string&>().data();

  auto arguments = Arguments::make(std::move(raw), speakArguments);
  ASSERT_TRUE(arguments);
  auto payload = parseSpeechPayload(*arguments, true);
  ASSERT_TRUE(payload) << payload.error().message;
  EXPECT_EQ(payload->text.characters, 1000u) << "counted once, in user-perceived characters";
  EXPECT_EQ(payload->text.value.data(), buffer) << "taken, not copied";
  // The text has already been taken, so a second takeText sees the key as missing and returns the
  // "required" error.
  EXPECT_EQ(messageOf(arguments->takeText("text")),
            "Invalid arguments: 'text' is required and must be a non-empty string.")
      << "nothing is left behind to take twice";

  const json body = speechBody(std::move(*payload));
  // The body renames text to input, trims the voice and passes speed through unchanged.
  EXPECT_EQ(body, json({{"input", accented}, {"voice", "v1"}, {"speed", 1.5}}));
  EXPECT_EQ(body["input"].get_ref<const std::string&>().data(), buffer) << "moved into the body";
}

// A blank string, empty or white space only, reads as absent, just like a missing key or null. A
// non-string value of any kind is an error. Surrounding white space is trimmed and inner white
// space is kept.
TEST(ArgumentsTests, OptionalStringTrimsAndTreatsBlankAsAbsent) {
  struct Case {
    json raw;
    std::optional<std::string> want;
    std::string error;
    const char* why;
  };
  const Case cases[] = {
      {{{"voice", "  af_bella \n"}}, "af_bella", "", "trimmed"},
      {{{"voice", "a b"}}, "a b", "", "inner space kept"},
      {json::object(), std::nullopt, "", "missing"},
      {{{"voice", nullptr}}, std::nullopt, "", "null"},
      {{{"voice", ""}}, std::nullopt, "", "empty"},
      {{{"voice", " \t\n"}}, std::nullopt, "", "blank"},
      {{{"voice", 3}}, std::nullopt, "Invalid arguments: 'voice' must be a string.", "number"},
      {{{"voice", false}}, std::nullopt, "Invalid arguments: 'voice' must be a string.", "boolean"},
      {{{"voice", json::object()}}, std::nullopt, "Invalid arguments: 'voice' must be a string.", "object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto value = argumentsOf(c.raw).optionalString("voice");
    EXPECT_EQ(messageOf(value), c.error);
    // Success compares the optional itself, so a nullopt expectation checks for absence and not
    // for an empty string.
    if (value) { EXPECT_EQ(*value, c.want); }
  }
}

// Only JSON true and false pass. The numbers 1 and 0 and the string "true" are refused, while null
// reads as absent.
TEST(ArgumentsTests, OptionalBoolAcceptsOnlyJSONBooleans) {
  const std::set<std::string> allowed = {"wait"};
  const std::string error = "Invalid arguments: 'wait' must be true or false.";
  struct Case {
    json value;
    std::optional<bool> want;
    std::string error;
    const char* why;
  };
  const Case cases[] = {
      {true, true, "", "true"},
      {false, false, "", "false"},
      {nullptr, std::nullopt, "", "null is absent"},
      {1, std::nullopt, error, "the number 1"},
      {0, std::nullopt, error, "the number 0"},
      {"true", std::nullopt, error, "the string true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto value = argumentsOf({{"wait", c.value}}, allowed).optionalBool("wait");
    EXPECT_EQ(messageOf(value), c.error);
    if (value) { EXPECT_EQ(*value, c.want); }
  }
  // A missing key also succeeds with no value, the same as null.
  const auto missing = argumentsOf(json::object(), allowed).optionalBool("wait");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, std::nullopt);
}

// Both bounds, 0.25 and 4, are inclusive, and signed and unsigned integers widen to double.
// Infinity and NaN fail with the range message, not the type message, while booleans, numeric
// strings and arrays get the type message.
TEST(ArgumentsTests, OptionalSpeedIsANumberWithinInclusiveBounds) {
  const std::string notNumber = "Invalid arguments: 'speed' must be a number.";
  const std::string outside = "Invalid arguments: 'speed' must be between 0.25 and 4.";
  struct Case {
    json value;
    std::optional<double> want;
    std::string error;
    const char* why;
  };
  const Case cases[] = {
      {0.25, 0.25, "", "lower bound inclusive"},
      {4, 4.0, "", "upper bound inclusive, as an integer"},
      {4.0, 4.0, "", "upper bound as a float"},
      {1, 1.0, "", "integer widened"},
      {json(1u), 1.0, "", "unsigned integer widened"},
      {1.5, 1.5, "", "float"},
      {nullptr, std::nullopt, "", "null is absent"},
      {0.2499, std::nullopt, outside, "just below"},
      {4.01, std::nullopt, outside, "just above"},
      {0, std::nullopt, outside, "zero"},
      {-1, std::nullopt, outside, "negative"},
      {json(std::numeric_limits<double>::infinity()), std::nullopt, outside, "infinity"},
      {json(std::numeric_limits<double>::quiet_NaN()), std::nullopt, outside, "NaN"},
      {true, std::nullopt, notNumber, "a boolean is not a number"},
      {"1.0", std::nullopt, notNumber, "a string holding a number"},
      {json::array({1}), std::nullopt, notNumber, "array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto value = argumentsOf({{"speed", c.value}}).optionalSpeed("speed");
    EXPECT_EQ(messageOf(value), c.error);
    if (value) { EXPECT_EQ(*value, c.want); }
  }
}

// A name is 1 to 80 user-perceived characters. Each must be a letter of any script, a digit, a
// space or one of - _ . /; colon, backslash, tab and emoji are refused with one shared message.
TEST(ArgumentsTests, ProfileNamesAreOneToEightyCharactersOfTheClass) {
  const std::string error = "Invalid arguments: profile names are 1-80 characters of letters, digits, space, - _ . /";
  std::string eightyAccented;
  // 80 letters, each followed by a combining mark: 240 bytes and 160 code points, but 80
  // characters, which is exactly at the limit.
  for (int i = 0; i < 80; ++i) eightyAccented += "e\xCC\x81";
  struct Case {
    std::string name;
    bool ok;
    const char* why;
  };
  const Case cases[] = {
      {std::string(80, 'n'), true, "80 characters"},
      {std::string(81, 'n'), false, "81 characters"},
      {eightyAccented, true, "80 characters of 160 code points"},
      {"", false, "empty"},
      {"narrator", true, "plain"},
      {"team/alerts-2_v1.0 x", true, "every allowed punctuation"},
      {"Cl\xC3\xA9ment", true, "accented letter (L)"},
      {"\xD0\xB4\xD0\xB8\xD0\xBA\xD1\x82\xD0\xBE\xD1\x80", true, "Cyrillic"},
      {"\xE6\x97\x81\xE7\x99\xBD", true, "CJK"},
      {"a:b", false, "colon"},
      {"a\\b", false, "backslash"},
      {"a\tb", false, "tab"},
      {"ok\xF0\x9F\x98\x80", false, "emoji"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(messageOf(validateProfileName(c.name)), c.ok ? "" : error);
  }
}

// voiceSelector reads profile first. A valid profile gives "profile:" plus the trimmed name, and
// voice is never read, so a bad voice raises nothing. A blank profile counts as absent, and then
// voice is read. An invalid or non-string profile ends the lookup with its own error.
TEST(ArgumentsTests, VoiceSelectorPrefersAValidProfileAndThenReadsVoice) {
  struct Case {
    json raw;
    std::optional<std::string> want;
    std::string error;
    const char* why;
  };
  const Case cases[] = {
      {{{"profile", " narrator "}, {"voice", 7}}, "profile:narrator", "",
       "a profile wins; voice not read, so a bad voice raises nothing"},
      {{{"profile", "  "}, {"voice", " af_bella "}}, "af_bella", "", "a blank profile is absent, voice is read"},
      {{{"voice", 7}}, std::nullopt, "Invalid arguments: 'voice' must be a string.", "no profile, bad voice"},
      {{{"profile", "a:b"}, {"voice", "af_bella"}}, std::nullopt,
       "Invalid arguments: profile names are 1-80 characters of letters, digits, space, - _ . /",
       "an invalid profile ends it"},
      {{{"profile", 1}}, std::nullopt, "Invalid arguments: 'profile' must be a string.", "profile not a string"},
      {json::object(), std::nullopt, "", "nothing chosen"},
      {{{"voice", ""}}, std::nullopt, "", "blank voice is absent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto arguments = argumentsOf(c.raw);
    const auto value = arguments.voiceSelector();
    EXPECT_EQ(messageOf(value), c.error);
    if (value) { EXPECT_EQ(*value, c.want); }
  }
  // optionalProfile trims tabs and line breaks and returns the bare name, without the "profile:"
  // prefix that voiceSelector adds.
  const auto profile = argumentsOf({{"profile", "\tnarrator\n"}}).optionalProfile();
  ASSERT_TRUE(profile);
  EXPECT_EQ(*profile, std::optional<std::string>("narrator"));
}

// Home is passed in explicitly. "~" alone or followed by "/" expands to it, while "~name" forms,
// like any path not starting with "/", are refused with a message naming the argument. Paths are
// not normalized: "." and ".." stay, a trailing slash is dropped and "/" alone is kept.
TEST(ArgumentsTests, AbsolutePathExpandsTildeAndRefusesRelativePaths) {
  const std::string home = "/home/ada";
  const std::string relative = "Invalid arguments: 'output' is a relative path: use an absolute path or ~/...";
  struct Case {
    std::string path;
    std::string want;  // the location, or the message
    bool fails;
    const char* why;
  };
  const Case cases[] = {
      {"~", "/home/ada", false, "tilde alone"},
      {"~/", "/home/ada", false, "tilde slash with nothing after"},
      {"~/Music/a.wav", "/home/ada/Music/a.wav", false, "tilde with nested rest"},
      {"/tmp/a/../b.wav", "/tmp/a/../b.wav", false, "dot-dot kept"},
      {"/tmp/./x", "/tmp/./x", false, "dot kept"},
      {"/", "/", false, "root"},
      {"/tmp/folder/", "/tmp/folder", false, "trailing slash dropped"},
      {"Music/a.wav", relative, true, "relative"},
      {"./a.wav", relative, true, "leading dot"},
      {"~ada/a.wav", relative, true, "tilde with a user name"},
      {"~ada", relative, true, "tilde user alone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto location = absolutePath(c.path, "output", home);
    EXPECT_EQ(c.fails ? messageOf(location) : (location ? *location : "failed: " + messageOf(location)), c.want);
  }
}

}  // namespace
}  // namespace kestrune::test
