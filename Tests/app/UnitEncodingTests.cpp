// Units encoded one by one, each by an encoder of its own, and joined in
// one track: their lengths, their packets, and a real book in espeak-ng's
// voice rendered by forked workers, decoded and compared with the samples
// the workers' synthesizer made, against the loss of one encoder coding
// the whole book.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "FfProbe.hpp"
#include "OutcomeText.hpp"
#include "TempDir.hpp"
#include "audio/AacEncoder.hpp"
#include "audio/M4bWriter.hpp"
#include "render/AudiobookRenderer.hpp"
#include "render/SpeechWorkers.hpp"
#include "render/UnitEncoding.hpp"

namespace kestrune::test {
namespace {

using app::Pause;
using Samples = std::vector<std::int16_t>;

TEST(UnitLength, IsWholeFramesWithAtLeastAFrameOfSilenceOnEitherSide) {
  struct Case {
    std::int64_t speech;
    Pause after;
    int rate;
    std::int64_t want;
    std::string why;
  };
  const std::vector<Case> cases = {
      {0, Pause::sentence, 22050, 7 * 1024, "nothing said: the lead-in and 0.3 s less the next lead-in (5,591)"},
      {553, Pause::sentence, 22050, 7 * 1024, "1,024 + 553 + 5,591 fill seven frames exactly"},
      {554, Pause::sentence, 22050, 8 * 1024, "a sample more takes a frame more"},
      {110, Pause::title, 22050, 20 * 1024, "1,024 + 110 + 0.9 s less the next lead-in (18,821)"},
      {3000, Pause::paragraph, 16000, 13 * 1024, "1,024 + 3,000 + 0.6 s less the next lead-in (8,576)"},
      {1000, Pause::chapter, 16000, 20 * 1024, "1,024 + 1,000 + 1.2 s less the next lead-in (18,176)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(app::unitLength(c.speech, c.after, c.rate, 1024), c.want);
  }
}

/// Says every text as a constant tone of 100 samples per byte.
class SteadySynthesizer final : public app::Synthesizer {
 public:
  const std::vector<app::Voice>& voices() const override { return voices_; }
  const std::string& defaultVoice() const override { return voices_.front().id; }
  using app::Synthesizer::synthesize;
  app::Outcome<> synthesize(std::string_view text, const std::string&, double, int, const app::AudioSink& sink) override {
    const Samples samples(text.size() * 100, 3000);
    sink(samples);
    return Ok{};
  }

 private:
  std::vector<app::Voice> voices_ = {{"test:a", "A", "test", "en-US"}};
};

TEST(EncodeUnit, GivesThePrimingPacketThenOneWholeFramePerFrameOfTheUnit) {
  SteadySynthesizer synthesizer;
  app::RenderVoices voices;
  voices.narrator = "test:a";
  const app::SpeechUnit unit{"Twenty-one characters", false, Pause::paragraph};
  std::vector<std::int64_t> durations;
  auto encoded = app::encodeUnit(synthesizer, unit, voices, [&](const app::AacPacket& packet) {
    durations.push_back(packet.duration);
    return !packet.data.empty();
  });
  ASSERT_EQ(reasonOf(encoded), "");
  const std::int64_t frames = app::unitLength(2100, Pause::paragraph, 22050, 1024) / 1024;
  EXPECT_EQ(durations, std::vector<std::int64_t>(static_cast<std::size_t>(1 + frames), 1024));

  // A sink that refuses ends the unit early, which is no failure.
  int taken = 0;
  encoded = app::encodeUnit(synthesizer, unit, voices, [&](const app::AacPacket&) { return ++taken < 2; });
  EXPECT_EQ(reasonOf(encoded), "");
  EXPECT_EQ(taken, 2);
}

/// The audio of `path` decoded by ffmpeg (its edit list applied).
Samples decoded(const std::string& path) {
  const std::string command = "ffmpeg -v error -i '" + path + "' -f s16le -acodec pcm_s16le -ac 1 -";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  Samples samples;
  if (!pipe) return samples;
  std::int16_t buffer[4096];
  while (std::size_t n = std::fread(buffer, sizeof buffer[0], std::size(buffer), pipe.get())) {
    samples.insert(samples.end(), buffer, buffer + n);
  }
  return samples;
}

/// The largest difference between `got` and `want` in [from, to).
int largestError(const Samples& got, const Samples& want, std::int64_t from, std::int64_t to) {
  int most = 0;
  for (auto i = std::max<std::int64_t>(from, 0); i < to && i < std::ssize(got) && i < std::ssize(want); ++i) {
    most = std::max(most, std::abs(got[i] - want[i]));
  }
  return most;
}

double errorRms(const Samples& got, const Samples& want) {
  double sum = 0;
  const std::size_t n = std::min(got.size(), want.size());
  for (std::size_t i = 0; i < n; ++i) sum += std::pow(got[i] - want[i], 2);
  return n == 0 ? 0 : std::sqrt(sum / static_cast<double>(n));
}

/// The real synthesizer, recording what it says for the unit being spoken
/// in a file of the unit's own: what a worker says depends a little on what
/// it said before (espeak-ng carries its voice's pitch flutter over from one
/// utterance to the next), so only the worker can tell.
class RecordingSynthesizer final : public app::Synthesizer {
 public:
  RecordingSynthesizer(app::Synthesizer& real, std::string folder) : real_(real), folder_(std::move(folder)) {}
  const std::vector<app::Voice>& voices() const override { return real_.voices(); }
  const std::string& defaultVoice() const override { return real_.defaultVoice(); }
  using app::Synthesizer::synthesize;
  app::Outcome<> synthesize(std::string_view text, const std::string& voice, double speed, int rate,
                            const app::AudioSink& sink) override {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(recording(unit).c_str(), "ab"), std::fclose);
    if (!file) return app::Failure{"cannot record unit " + std::to_string(unit)};
    return real_.synthesize(text, voice, speed, rate, [&](std::span<const std::int16_t> samples) {
      std::fwrite(samples.data(), sizeof samples[0], samples.size(), file.get());
      return sink(samples);
    });
  }
  std::string recording(std::size_t index) const { return folder_ + "/unit-" + std::to_string(index) + ".pcm"; }

  std::size_t unit = 0;  // the unit being spoken

 private:
  app::Synthesizer& real_;
  std::string folder_;
};

class SplitRender : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto made = app::Synthesizer::make();
    ASSERT_TRUE(made) << made.reason();
    synthesizer_ = made->release();
  }
  static void TearDownTestSuite() { delete synthesizer_; }

  /// What the workers said, laid out as the render lays its units out (the
  /// silence at the ends of each unit's speech is the render's own); the
  /// start of every unit.
  Samples timeline(const std::vector<app::SpeechUnit>& units, std::vector<std::int64_t>& starts) {
    Samples all;
    for (std::size_t i = 0; i < units.size(); ++i) {
      starts.push_back(std::ssize(all));
      const std::string bytes = readFile(recorder.recording(i));
      Samples speech(bytes.size() / sizeof(std::int16_t));
      std::memcpy(speech.data(), bytes.data(), speech.size() * sizeof(std::int16_t));
      const auto sound = [](std::int16_t sample) { return sample != 0; };
      speech.erase(std::find_if(speech.rbegin(), speech.rend(), sound).base(), speech.end());
      speech.erase(speech.begin(), std::find_if(speech.begin(), speech.end(), sound));
      const std::int64_t length = app::unitLength(std::ssize(speech), units[i].after, voices.sampleRate, 1024);
      all.resize(all.size() + static_cast<std::size_t>(app::leadIn(1024)));
      all.insert(all.end(), speech.begin(), speech.end());
      all.resize(static_cast<std::size_t>(starts.back() + length));
    }
    return all;
  }

  /// `samples` coded by a single encoder into `path`.
  void encodeWhole(const Samples& samples, const std::string& path) {
    auto encoder = app::AacEncoder::open(voices.sampleRate);
    ASSERT_TRUE(encoder) << encoder.reason();
    auto writer = app::M4bWriter::open(path, "Reference", (*encoder)->stream());
    ASSERT_TRUE(writer) << writer.reason();
    const app::PacketSink place = [&](const app::AacPacket& packet) { return bool((*writer)->write(packet)); };
    const auto written = (*encoder)->write(samples, place);
    ASSERT_TRUE(written && *written);
    const auto finished = (*encoder)->finish(place);
    ASSERT_TRUE(finished && *finished);
    ASSERT_EQ(reasonOf((*writer)->finish()), "");
  }

  TempDir dir;
  app::RenderVoices voices{"espeak:gmw/en-US", "espeak:gmw/en-US", false, 22050};
  static app::Synthesizer* synthesizer_;
  RecordingSynthesizer recorder{*synthesizer_, dir.path()};
};

app::Synthesizer* SplitRender::synthesizer_ = nullptr;

TEST_F(SplitRender, JoinsUnitsWithoutAGapClickOrRepeatedFrameAndMarksChaptersExactly) {
  std::string longParagraph;
  for (int i = 0; i < 30; ++i) longParagraph += "The lamp turned and the beam swept over the grey water again. ";
  const std::vector<app::Chapter> chapters = {
      {"Chapter One", "The keeper woke before the storm.\n\nShe climbed the stairs, counting each step."},
      {"Chapter Two", longParagraph + "\n\nShips passed. None stopped."},
      {"Chapter Three", "Morning came at last, calm and silver."}};
  const std::vector<app::SpeechUnit> units = app::speechUnits(chapters);
  ASSERT_GE(units.size(), 9u) << "the long paragraph is cut into pieces";

  // Three workers, so that neighbouring units come from different processes.
  auto workers = app::SpeechWorkers::start(3, units.size(), [&](std::size_t index, const app::PacketSink& sink) {
    recorder.unit = index;
    return app::encodeUnit(recorder, units[index], voices, sink);
  });
  ASSERT_TRUE(workers) << workers.reason();
  auto format = app::AacEncoder::open(voices.sampleRate);
  ASSERT_TRUE(format) << format.reason();
  auto writer = app::M4bWriter::open(dir / "split.m4b", "Split", (*format)->stream());
  ASSERT_TRUE(writer) << writer.reason();
  app::RenderHooks hooks{[] { return false; }, [](const std::string&) {}};
  auto end = app::renderChapters(units, **workers, **writer, hooks);
  ASSERT_TRUE(end) << end.reason();
  ASSERT_EQ(reasonOf((*writer)->finish()), "");
  workers->reset();

  std::vector<std::int64_t> starts;
  const Samples want = timeline(units, starts);
  encodeWhole(want, dir / "whole.m4b");
  const Samples split = decoded(dir / "split.m4b");
  const Samples whole = decoded(dir / "whole.m4b");
  ASSERT_EQ(split.size(), want.size()) << "samples were added or lost";
  ASSERT_EQ(whole.size(), want.size());

  // Chapter marks at the first sample of each chapter's title.
  const nlohmann::json info = probe(dir / "split.m4b");
  ASSERT_TRUE(info.is_object());
  EXPECT_EQ(info["streams"][0]["sample_rate"], "22050");
  std::vector<std::pair<std::int64_t, std::int64_t>> marks, wantMarks;
  for (const auto& chapter : info["chapters"]) marks.emplace_back(chapter["start"], chapter["end"]);
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (!units[i].title) continue;
    if (!wantMarks.empty()) wantMarks.back().second = starts[i];
    wantMarks.emplace_back(starts[i], std::ssize(want));
  }
  EXPECT_EQ(marks, wantMarks);

  // At every join, no more error than one encoder's coding of the same
  // place allows: a gap, a click or a repeated frame shows as an error of
  // the speech's own size. Encoders differ a little in what they spend on a
  // frame, so the bound is twice one encoder's loss and a few steps of the
  // 16-bit scale.
  for (std::size_t i = 1; i < units.size(); ++i) {
    SCOPED_TRACE("join before unit " + std::to_string(i) + " at sample " + std::to_string(starts[i]));
    const int atJoin = largestError(split, want, starts[i] - 2048, starts[i] + 2048);
    const int wholeAtJoin = largestError(whole, want, starts[i] - 2048, starts[i] + 2048);
    EXPECT_LE(atJoin, 2 * wholeAtJoin + 64) << "one encoder's error there: " << wholeAtJoin;
  }
  // And over the whole book, about the loss of one encoder.
  const double splitRms = errorRms(split, want);
  const double wholeRms = errorRms(whole, want);
  EXPECT_LT(splitRms, 1.2 * wholeRms) << "one encoder's RMS error: " << wholeRms;
}

}  // namespace
}  // namespace kestrune::test
