// Speech request bodies as a hostile client may shape them: depth, length
// and what the error sends back.
#include "server/SpeechRequest.hpp"

#include "TempDir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <fstream>

namespace kestrune::test {
namespace {

using nlohmann::json;

/// Two voices and no sound: requests are read, never spoken.
class SilentSynthesizer final : public app::Synthesizer {
 public:
  const std::vector<app::Voice>& voices() const override { return voices_; }
  // voices_ is never empty, so the default is the first id, "test:one".
  const std::string& defaultVoice() const override { return voices_.front().id; }
  using app::Synthesizer::synthesize;
  // Accepts any text, voice, speed and rate and makes no samples; the using declaration above
  // keeps the base class's other synthesize overloads visible beside this override.
  app::Outcome<> synthesize(std::string_view, const std::string&, double, int, const app::AudioSink&) override {
    return Ok{};
  }

 private:
  std::vector<app::Voice> voices_ = {{"test:one", "One", "test", "en"}, {"test:two", "Two", "test", "en"}};
};

// Reads the second field of /proc/self/statm, the resident page count, and scales it by the page
// size to KiB; if the file cannot be read both values stay 0.
long residentKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

class SpeechRequestTest : public ::testing::Test {
 protected:
  app::Outcome<app::Utterance> read(std::string_view body, bool acceptsFormat = false) {
    // Every request is read against the default voice and the current time, and acceptsFormat is
    // false unless a test asks otherwise.
    return app::readSpeechRequest(body, synthesizer, synthesizer.defaultVoice(), profiles, std::chrono::system_clock::now(), acceptsFormat);
  }

  /// `levels` arrays, one inside the other.
  static std::string arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }
  /// `levels` objects, one inside the other, with a number at the bottom.
  static std::string objects(std::size_t levels) {
    // objects(2) gives {"a":{"a":1}}: the opening text repeated, the number, then as many closing
    // braces.
    std::string out;
    for (std::size_t i = 0; i < levels; ++i) out += R"({"a":)";
    return out + "1" + std::string(levels, '}');
  }

  TempDir dir;
  SilentSynthesizer synthesizer;
  // The profile file lives in the fixture's own temporary directory, so each test starts with no
  // profiles and profiles.all() sees only what that test made.
  app::ProfileStore profiles{dir / "profiles.json"};
};

TEST_F(SpeechRequestTest, NestingIsRefusedPastTheLimitAndReadUpToIt) {
  const std::size_t limit = app::maximumRequestDepth;
  struct Case {
    std::string body;
    bool accepted;
    std::string why;
  };
  // The request's own object is the first level.
  const Case cases[] = {
      {R"({"input":"Hi.","x":)" + arrays(limit - 1) + "}", true, "arrays up to the limit in another member"},
      {R"({"input":"Hi.","x":)" + objects(limit - 1) + "}", true, "objects up to the limit"},
      {R"({"input":"Hi.","x":)" + arrays(limit) + "}", false, "one array past the limit"},
      {R"({"input":"Hi.","x":)" + objects(limit) + "}", false, "one object past the limit"},
      {R"({"x":)" + arrays(limit) + R"(,"input":"Hi."})", false, "past the limit before the input"},
      {R"({"input":)" + arrays(limit) + "}", false, "past the limit where the input goes"},
      {arrays(limit + 1), false, "a top-level array past the limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const auto got = read(c.body);
    EXPECT_EQ(static_cast<bool>(got), c.accepted) << (got ? "accepted" : got.reason());
  }
  // The message names 64 levels, so it has to change along with maximumRequestDepth.
  EXPECT_EQ(read(R"({"input":"Hi.","x":)" + arrays(limit) + "}").reason(),
            "The request body nests deeper than 64 levels");
  EXPECT_EQ(read(arrays(limit + 1)).reason(), "The request body nests deeper than 64 levels");
}

TEST_F(SpeechRequestTest, AMegabytesDeepBodyIsRefusedWithoutBuildingIt) {
  // Four million levels: a document built from it would take hundreds of megabytes.
  const std::string body = R"({"input":"Hi.","x":)" + arrays(2'000'000) + "}";
  // The body must be refused while the resident size grows by less than 16 * 1024 KiB, that is 16
  // MiB.
  const long before = residentKiB();
  const auto got = read(body);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.reason(), "The request body nests deeper than 64 levels");
  EXPECT_LT(residentKiB() - before, 16 * 1024) << "KiB grown while reading";
}

TEST_F(SpeechRequestTest, RepliesQuoteAtMostAShortPieceOfWhatWasSent) {
  // A voice id of 1,000,000 bytes is quoted as its first 100 bytes and "...".
  const std::string longId(1'000'000, 'v');
  const auto unknown = read(json{{"input", "Hi."}, {"voice", longId}}.dump());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.reason(), "Unknown voice: " + std::string(100, 'v') + "... (GET /v1/voices lists the voices)");

  // Cut on a character boundary: 99 one-byte letters, then two-byte ones.
  std::string accented = std::string(99, 'a');
  // After 99 one-byte letters the 100th byte would be the first half of a two-byte character, so
  // the quote stops at 99 bytes.
  for (int i = 0; i < 500; ++i) accented += "\xC3\xA9";
  const auto cut = read(json{{"input", "Hi."}, {"voice", accented}}.dump());
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.reason(), "Unknown voice: " + std::string(99, 'a') + "... (GET /v1/voices lists the voices)");

  // The JSON escape arrives decoded to UTF-8 bytes in the reply, and an id this short is quoted
  // with no "...".
  const auto shortOne = read(R"({"input":"Hi.","voice":"test:thr\u00e9e"})");
  EXPECT_EQ(shortOne.reason(), "Unknown voice: test:thr\xC3\xA9" "e (GET /v1/voices lists the voices)")
      << "a short id is quoted whole, as before";
}

TEST_F(SpeechRequestTest, ProfileNamesAreBoundedAndARefusedOneMakesNoProfile) {
  std::string decomposed;  // 80 characters of "e" with a combining acute accent
  // Each of the 80 characters is two code points, three bytes, and still counts as one character.
  for (int i = 0; i < 80; ++i) decomposed += "e\xCC\x81";
  std::string marked = "e";  // one character: a letter under 512 accents
  // One base letter plus 512 two-byte accents is 1 + 1024 = 1,025 bytes in a single character,
  // refused with the same message as a name of 81 characters.
  for (int i = 0; i < 512; ++i) marked += "\xCC\x81";
  struct Case {
    std::string name;
    bool accepted;
    std::string why;
  };
  const Case cases[] = {
      {std::string(80, 'n'), true, "80 characters"},
      {decomposed, true, "80 characters of two code points each"},
      {std::string(81, 'n'), false, "81 characters"},
      {decomposed + "e", false, "81 characters, the last one plain"},
      {std::string(1'000'000, 'n'), false, "a megabyte"},
      {marked, false, "one character of 1,025 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Naming a profile in the voice field is what creates it, so a refused name must leave the
    // store unchanged.
    const auto got = read(json{{"input", "Hi."}, {"voice", "profile:" + c.name}}.dump());
    EXPECT_EQ(static_cast<bool>(got), c.accepted) << (got ? "accepted" : got.reason());
    if (!got) {
      EXPECT_EQ(got.reason(), "Profile names are at most 80 characters.");
    }
  }
  const auto made = profiles.all();
  // Only two names were accepted, and all() returns the decomposed one first even though the run
  // of "n" was accepted earlier.
  ASSERT_EQ(made.size(), 2u) << "only the accepted names";
  EXPECT_EQ(made[0].name, decomposed);
  EXPECT_EQ(made[1].name, std::string(80, 'n'));
}

}  // namespace
}  // namespace kestrune::test
