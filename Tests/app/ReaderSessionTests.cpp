// The Reader's side in the server: a text read sentence by sentence with the
// window told what plays, over the real engines and SDL's disk audio driver
// (which plays at the pace of a real device).
#include "desktop/ReaderSession.hpp"

#include "TempDir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

namespace kestrune::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(CodePointSpans, CountCharactersNotBytesAndCoverEachPieceSpoken) {
  struct Case {
    std::string text;
    json want;
    std::string why;
  };
  const Case cases[] = {
      {"One. Two.", json::parse("[[0,4],[5,9]]"), "ASCII"},
      {"Café naïve. Über größe!", json::parse("[[0,11],[12,23]]"), "two-byte letters count once"},
      {"  Lead.\n\nNext line", json::parse("[[2,7],[9,18]]"), "trimmed; a paragraph ends a sentence"},
      {"Mr. Smith\nwent home.", json::parse("[[0,20]]"), "what is spoken as one sentence is shown as one"},
      {"🙂 smile. Ok", json::parse("[[0,8],[9,11]]"), "a four-byte character counts once"},
      {"", json::array(), "nothing to read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    app::SpokenText text{c.text, app::prepareSpeech(c.text, app::SpeechStyle{true, false, true, false, 400})};
    EXPECT_EQ(app::codePointSpans(text), c.want);
  }
}

/// What the session sent, as the window would receive it.
class Transcript {
 public:
  void add(const json& message) {
    std::lock_guard lock(mutex_);
    messages_.push_back(message);
  }
  std::vector<json> all() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  /// The values of every message named `name`, in order.
  std::vector<json> of(const std::string& name) const {
    std::vector<json> values;
    for (const json& m : all()) {
      if (m.contains(name)) values.push_back(m[name]);
    }
    return values;
  }
  std::optional<json> last(const std::string& name) const {
    const auto values = of(name);
    if (values.empty()) return std::nullopt;
    return values.back();
  }
  std::vector<long> sentencesShown() const {
    std::vector<long> shown;
    for (const json& p : of("position")) shown.push_back(p["sentence"].get<long>());
    return shown;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<json> messages_;
};

class ReaderSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("SDL_AUDIODRIVER", "disk", 1);
    ::setenv("SDL_DISKAUDIOFILE", (dir / "audio.raw").c_str(), 1);
    auto synthesizer = app::Synthesizer::make();
    ASSERT_TRUE(synthesizer) << synthesizer.reason();
    speech = std::make_unique<app::SpeechService>(std::move(*synthesizer));
    reader = std::make_unique<app::ReaderSession>(*speech, [this](const json& m) { sent.add(m); });
  }
  void TearDown() override {
    reader.reset();
    speech.reset();
  }

  app::Utterance utterance(std::string text) { return {std::move(text), speech->defaultVoice(), 2.0}; }
  std::string state() const {
    const auto reading = sent.last("reading");
    return reading ? (*reading)["state"].get<std::string>() : "";
  }
  long shown() const {
    const auto position = sent.last("position");
    return position ? (*position)["sentence"].get<long>() : -2;
  }

  TempDir dir;
  Transcript sent;
  std::unique_ptr<app::SpeechService> speech;
  std::unique_ptr<app::ReaderSession> reader;
};

TEST_F(ReaderSessionTest, ShowsTheTextAndEachSentenceInTurnThenStops) {
  const std::string text = "First one. Second one! Third, and last?";
  ASSERT_TRUE(reader->open(utterance(text)));
  const json shown = sent.all().front();
  EXPECT_EQ(shown, (json{{"reader", {{"text", text}, {"sentences", json::parse("[[0,10],[11,22],[23,39]]")}}}}));
  ASSERT_TRUE(waitUntil([&] { return state() == "stopped"; }, 60s)) << "the reading ends by itself";
  // Sentence 0 is shown at the start and again when its sound begins; then
  // each in order, then none.
  std::vector<long> order = sent.sentencesShown();
  order.erase(std::unique(order.begin(), order.end()), order.end());
  EXPECT_EQ(order, (std::vector<long>{0, 1, 2, -1}));
  EXPECT_EQ(sent.of("reading").front()["state"], "playing");
  // The default voice tells its words: each one shown lies in its sentence, in order.
  std::vector<std::string> words;
  const json spans = shown["reader"]["sentences"];
  for (const json& p : sent.of("position")) {
    if (p["word"].is_null()) continue;
    const auto begin = p["word"][0].get<std::size_t>();
    const auto end = p["word"][1].get<std::size_t>();
    const json& span = spans[p["sentence"].get<std::size_t>()];
    EXPECT_LE(span[0].get<std::size_t>(), begin);
    EXPECT_LE(end, span[1].get<std::size_t>());
    words.push_back(text.substr(begin, end - begin));  // ASCII: code points are bytes
  }
  // Every voice tells them, flite's (the default) included.
  EXPECT_EQ(words, (std::vector<std::string>{"First", "one", "Second", "one", "Third", "and", "last"}));
}

TEST_F(ReaderSessionTest, PauseHoldsTheSentenceAndResumeGoesOnFromIt) {
  std::string text;
  for (int i = 1; i <= 40; ++i) text += "This is sentence number " + std::to_string(i) + ". ";
  ASSERT_TRUE(reader->open(utterance(text)));
  ASSERT_TRUE(waitUntil([&] { return shown() >= 1; }, 60s));
  reader->pause(true);
  EXPECT_EQ(state(), "paused");
  const long held = shown();
  // Nothing moves on while held: no later sentence within well over one sentence's time.
  EXPECT_FALSE(waitUntil([&] { return shown() > held + 1; }, 3s)) << "the highlight moved while paused";
  const long afterHold = shown();
  reader->pause(false);
  EXPECT_EQ(state(), "playing");
  EXPECT_TRUE(waitUntil([&] { return shown() > afterHold; }, 60s)) << "reading goes on after resume";
}

TEST_F(ReaderSessionTest, ReadFromJumpsStopEndsAndOtherSpeechEndsTheReading) {
  std::string text;
  for (int i = 1; i <= 30; ++i) text += "Line " + std::to_string(i) + " of the text.\n";
  ASSERT_TRUE(reader->open(utterance(text)));
  reader->readFrom(20);
  EXPECT_EQ(shown(), 20);
  ASSERT_TRUE(waitUntil([&] { return shown() == 21; }, 60s)) << "goes on from the sentence chosen";

  reader->stop();
  EXPECT_EQ(state(), "stopped");
  EXPECT_EQ(shown(), -1);

  reader->readFrom(5);
  ASSERT_EQ(state(), "playing");
  ASSERT_TRUE(speech->speak({"Something else.", speech->defaultVoice(), 1.0}));
  EXPECT_TRUE(waitUntil([&] { return state() == "stopped"; }, 20s)) << "a speak from a client interrupts the Reader";
}

}  // namespace
}  // namespace kestrune::test
