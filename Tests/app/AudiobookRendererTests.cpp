// The render loop with a scripted synthesizer spoken and encoded in this
// process (so the audio of each piece is known), and the dialogue split
// that --dramatize uses.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "render/AudiobookRenderer.hpp"
#include "render/Dialogue.hpp"
#include "audio/M4bWriter.hpp"
#include "render/UnitEncoding.hpp"
#include "OutcomeText.hpp"
#include "TempDir.hpp"

namespace kestrune::app {
// Readable failure messages.
void PrintTo(const Segment& segment, std::ostream* out) {
  *out << (segment.dialogue ? "dialogue" : "narration") << " \"" << segment.text << "\"";
}
}  // namespace kestrune::app

namespace kestrune::test {
namespace {

using app::Chapter;
using app::Segment;
using app::Voice;

/// Speaks every text as ten samples per byte; records what it was asked.
class ScriptedSynthesizer final : public app::Synthesizer {
 public:
  struct Call {
    std::string text;
    std::string voice;
  };

  const std::vector<Voice>& voices() const override { return voices_; }
  const std::string& defaultVoice() const override { return voices_.front().id; }
  using app::Synthesizer::synthesize;
  app::Outcome<> synthesize(std::string_view text, const std::string& voiceId, double speed, int rate,
                            const app::AudioSink& sink) override {
    calls.push_back({std::string(text), voiceId});
    EXPECT_EQ(speed, 1.0);
    EXPECT_EQ(rate, 22050);
    if (failWith) return app::Failure{*failWith};
    const std::vector<std::int16_t> samples(text.size() * 10, 100);
    // Two halves, so a stop can land inside one piece.
    const std::span<const std::int16_t> all(samples);
    const bool going = sink(all.first(all.size() / 2));
    ++halvesDelivered;
    if (!going) return Ok{};
    sink(all.subspan(all.size() / 2));
    ++halvesDelivered;
    return Ok{};
  }

  std::vector<Call> calls;
  int halvesDelivered = 0;
  std::optional<std::string> failWith;

 private:
  std::vector<Voice> voices_ = {{"test:a", "A", "test", "en-US"}, {"test:b", "B", "test", "en-US"}};
};

class RenderLoop : public ::testing::Test {
 protected:
  RenderLoop() {
    auto encoder = app::AacEncoder::open(app::Synthesizer::sampleRate);
    EXPECT_TRUE(encoder) << encoder.reason();
    if (!encoder) return;
    auto opened = app::M4bWriter::open(dir / "out.m4b", "Book", (*encoder)->stream());
    EXPECT_TRUE(opened) << opened.reason();
    if (opened) writer = std::move(*opened);
    hooks.stopRequested = [this] { return stopAfterHalves >= 0 && synthesizer.halvesDelivered >= stopAfterHalves; };
    hooks.progress = [this](const std::string& line) { lines.push_back(line); };
    voices.narrator = "test:a";
    voices.dialogue = "test:b";
  }

  TempDir dir;
  ScriptedSynthesizer synthesizer;
  std::unique_ptr<app::M4bWriter> writer;
  app::RenderVoices voices;
  app::RenderHooks hooks;
  int stopAfterHalves = -1;
  std::vector<std::string> lines;

  /// Renders `chapters` with their speech from `speaker`, in this process.
  app::Outcome<app::RenderEnd> render(const std::vector<Chapter>& chapters, app::Synthesizer& speaker) {
    const std::vector<app::SpeechUnit> units = app::speechUnits(chapters);
    app::InlineSpeech speech([&](std::size_t index, const app::PacketSink& sink) {
      return app::encodeUnit(speaker, units.at(index), voices, sink);
    });
    return app::renderChapters(units, speech, *writer, hooks);
  }
};

TEST_F(RenderLoop, MarksEachChapterAroundItsAudioAndReportsProgress) {
  ASSERT_TRUE(writer);
  const std::string longParagraph(4000, 'x');
  const std::vector<Chapter> chapters = {{"One | first", "Short text.\n\nSecond paragraph."}, {"Two", longParagraph}};
  auto end = render(chapters, synthesizer);
  ASSERT_TRUE(end) << end.reason();
  EXPECT_EQ(*end, app::RenderEnd::finished);

  // The title is spoken first, then each piece, as the speech front end
  // gives them (the title's "|" a pause); the long paragraph is cut.
  std::vector<std::string> texts;
  for (const auto& call : synthesizer.calls) texts.push_back(call.text);
  ASSERT_GE(texts.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 4),
            (std::vector<std::string>{"One, first", "Short text.", "Second paragraph.", "Two"}));
  std::string rest;
  for (std::size_t i = 4; i < texts.size(); ++i) rest += texts[i];
  EXPECT_EQ(rest, longParagraph);

  // Chapter two starts where chapter one's audio and pauses end. Each unit
  // is a frame of silence, its speech and its pause less that frame (at
  // least a frame), in whole 1,024-sample frames: the title 1,024 + 110 +
  // 0.9 s (19,845) - 1,024 makes 20 frames (100 samples: "One, first"), the first paragraph 1,024 + 110
  // + 0.6 s (13,230) - 1,024 makes 14, the last 1,024 + 170 + 1.2 s (26,460)
  // - 1,024 makes 27.
  const auto& marks = writer->chapters();
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[0].start, 0);
  EXPECT_EQ(marks[0].end, (20 + 14 + 27) * 1024);
  EXPECT_EQ(marks[1].start, marks[0].end);

  // One line per percent reached, in order; "|" in a title is replaced.
  EXPECT_EQ(lines.front(), "One / first | ch 1/2 0%");
  EXPECT_EQ(lines[1], "One / first | ch 1/2 39%");  // 11 of 28 bytes
  EXPECT_EQ(lines[2], "One / first | ch 1/2 100%");
  EXPECT_EQ(lines.back(), "Two | ch 2/2 100%");
  const std::regex pattern(R"(ch (\d+)/(\d+) (\d+)%)");
  std::pair<int, int> last{0, -1};
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, pattern)) << line;
    const std::pair<int, int> now{std::stoi(m[1]), std::stoi(m[3])};
    EXPECT_LT(last, now) << line;
    last = now;
  }
  EXPECT_EQ(reasonOf(writer->finish()), "");
  EXPECT_EQ(marks[1].end, writer->samplesWritten());  // the last chapter ends with the book
}

TEST_F(RenderLoop, DramatisedDialogueTakesTheSecondVoice) {
  ASSERT_TRUE(writer);
  voices.dramatize = true;
  auto end = render({{"T", "\xE2\x80\x9CRun!\xE2\x80\x9D she said. \"Now,\" he said."}}, synthesizer);
  ASSERT_TRUE(end) << end.reason();
  std::vector<std::pair<std::string, std::string>> spoken;
  for (const auto& call : synthesizer.calls) spoken.emplace_back(call.voice, call.text);
  EXPECT_EQ(spoken, (std::vector<std::pair<std::string, std::string>>{{"test:a", "T"},
                                                                      {"test:b", "\xE2\x80\x9CRun!\xE2\x80\x9D"},
                                                                      {"test:a", "she said."},
                                                                      {"test:b", "\"Now,\""},
                                                                      {"test:a", "he said."}}));
}

TEST_F(RenderLoop, StopsWithinAPieceAndFailsWithTheSynthesizersReason) {
  ASSERT_TRUE(writer);
  stopAfterHalves = 3;  // the title's two halves, then the first half of "one"
  auto end = render({{"T", "one\n\ntwo\n\nthree"}, {"U", "four"}}, synthesizer);
  ASSERT_TRUE(end) << end.reason();
  EXPECT_EQ(*end, app::RenderEnd::stopped);
  EXPECT_EQ(synthesizer.calls.size(), 2u);
  // The title's 20 frames (1,024 + 10 + 19,845 - 1,024 samples), and
  // nothing of the piece the stop came in.
  EXPECT_EQ(writer->samplesWritten(), 20 * 1024);

  ScriptedSynthesizer failing;
  failing.failWith = "engine broke";
  stopAfterHalves = -1;
  auto failed = render({{"T", "text"}}, failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.reason(), "speech synthesis failed: engine broke");
}

TEST(SpeechPieces, CutLongParagraphsAfterASentence) {
  const std::string sentence = "Every sentence here is fifty bytes long, you see. ";
  std::string paragraph;
  for (int i = 0; i < 40; ++i) paragraph += sentence;  // 2000 bytes
  const auto pieces = app::speechPieces("First.\n\n \n\n" + paragraph);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], "First.");
  EXPECT_EQ(pieces[1].size(), 1500u);
  EXPECT_TRUE(pieces[1].ends_with("you see. "));
  EXPECT_EQ(pieces[1] + pieces[2], paragraph);
  // Without spaces the cut never splits a UTF-8 character.
  std::string wide;
  for (int i = 0; i < 1000; ++i) wide += "\xC3\xA9";
  const auto cut = app::speechPieces(wide);
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[0].size() % 2, 0u);
}

TEST(Dialogue, SplitsNarrationFromQuotedSpeech) {
  struct Case {
    std::string text;
    std::vector<Segment> want;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"No quotes here.", {{false, "No quotes here."}}, "plain narration"},
      {"\"Hi,\" she said.", {{true, "\"Hi,\""}, {false, " she said."}}, "straight quotes pair up"},
      {"He said \xE2\x80\x9Cgo\xE2\x80\x9D and left.",
       {{false, "He said "}, {true, "\xE2\x80\x9Cgo\xE2\x80\x9D"}, {false, " and left."}},
       "curly quotes"},
      {"\xE2\x80\x9COne.\n\xE2\x80\x9CTwo.\xE2\x80\x9D",
       {{true, "\xE2\x80\x9COne.\n\xE2\x80\x9CTwo.\xE2\x80\x9D"}},
       "a quote open at a paragraph's end closes there; the next speech joins it"},
      {"\"Open\nNarration.", {{true, "\"Open"}, {false, "\nNarration."}}, "an unclosed quote ends with its paragraph"},
      {"\"A\" \"B\"", {{true, "\"A\" \"B\""}}, "dialogue around a wordless gap joins"},
      {"\"\" x", {{false, "\"\" x"}}, "an empty quote is no dialogue"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(app::splitDialogue(c.text), c.want);
  }
}

TEST(Dialogue, PicksASecondVoice) {
  const std::vector<Voice> voices = {{"espeak:de", "German", "espeak-ng", "de"},
                                     {"espeak:en", "English", "espeak-ng", "en-US"},
                                     {"espeak:en-x", "English x", "espeak-ng", "en-US"},
                                     {"flite:awb", "Awb", "flite", "en-US"},
                                     {"flite:rms", "Rms", "flite", "en-US"},
                                     {"flite:slt", "Slt", "flite", "en-US"}};
  struct Case {
    std::string narrator, want;
  };
  for (const Case& c : std::vector<Case>{{"flite:slt", "flite:rms"},
                                         {"flite:rms", "flite:slt"},
                                         {"flite:awb", "flite:rms"},
                                         {"espeak:en", "espeak:en-x"},
                                         {"espeak:de", "espeak:de"},
                                         {"unknown", "unknown"}}) {
    SCOPED_TRACE(c.narrator);
    EXPECT_EQ(app::dialogueVoice(voices, c.narrator), c.want);
  }
}

}  // namespace
}  // namespace kestrune::test
