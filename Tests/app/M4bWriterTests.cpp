// The .m4b writer on generated tones encoded by one encoder, checked with
// ffprobe: chapters, their sample-exact marks, duration, title and brand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <numbers>
#include <vector>

#include "audio/AacEncoder.hpp"
#include "audio/M4bWriter.hpp"
#include "FfProbe.hpp"
#include "OutcomeText.hpp"
#include "TempDir.hpp"

namespace kestrune::test {
namespace {

using json = nlohmann::json;
constexpr int rate = 22050;


std::vector<std::int16_t> tone(std::int64_t samples, double frequency) {
  std::vector<std::int16_t> out(static_cast<std::size_t>(samples));
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * frequency * i / rate));
  }
  return out;
}

TEST(M4bWriter, WritesChaptersExactToTheSample) {
  TempDir dir;
  const std::string path = dir / "book.m4b";
  auto encoder = app::AacEncoder::open(rate);
  ASSERT_TRUE(encoder) << encoder.reason();
  auto writer = app::M4bWriter::open(path, "Tones \xE2\x80\x93 a test", (*encoder)->stream());
  ASSERT_TRUE(writer) << writer.reason();
  std::string written;  // the writer's first failure
  const app::PacketSink place = [&](const app::AacPacket& packet) {
    if (auto placed = (*writer)->write(packet); !placed && written.empty()) written = placed.reason();
    return true;
  };
  struct Part {
    std::string title;
    std::int64_t samples;
  };
  // Lengths that are no multiple of the coder's 1024-sample frame.
  const std::vector<Part> parts = {
      {"One: 440 Hz", rate}, {"Two \xE2\x80\x94 330 Hz", rate / 2 + 37}, {"Three", 2 * rate + 1}};
  std::int64_t start = 0;
  for (const Part& part : parts) {
    // Marked at the part's first sample, which the encoder may still hold.
    (*writer)->beginChapter(part.title, start);
    // Written in uneven pieces, as the synthesizer hands them over.
    const auto samples = tone(part.samples, 440);
    for (std::size_t at = 0; at < samples.size(); at += 777) {
      const std::size_t n = std::min<std::size_t>(777, samples.size() - at);
      const auto encoded = (*encoder)->write(std::span(samples).subspan(at, n), place);
      ASSERT_TRUE(encoded && *encoded) << (encoded ? "" : encoded.reason());
    }
    start += part.samples;
  }
  const auto finished = (*encoder)->finish(place);
  ASSERT_TRUE(finished && *finished) << (finished ? "" : finished.reason());
  EXPECT_EQ(written, "");
  ASSERT_EQ(reasonOf((*writer)->finish()), "");
  writer->reset();

  const json info = probe(path);
  ASSERT_TRUE(info.is_object()) << "ffprobe could not read " << path;
  EXPECT_EQ(info["format"]["format_name"], "mov,mp4,m4a,3gp,3g2,mj2");
  EXPECT_EQ(info["format"]["tags"]["major_brand"], "M4B ");
  EXPECT_EQ(info["format"]["tags"]["title"], "Tones \xE2\x80\x93 a test");
  EXPECT_EQ(info["streams"][0]["codec_name"], "aac");
  EXPECT_EQ(info["streams"][0]["sample_rate"], std::to_string(rate));
  EXPECT_EQ(info["streams"][0]["channels"], 1);
  const double total = static_cast<double>(start) / rate;
  EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), total, 1e-3);

  // The stream holds exactly the samples given: the coder's priming and
  // the last frame's padding are cut by the edit list.
  EXPECT_EQ(info["streams"][0]["duration_ts"], start);

  const json& chapters = info["chapters"];
  ASSERT_EQ(chapters.size(), parts.size()) << info.dump();
  std::int64_t at = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    SCOPED_TRACE(parts[i].title);
    EXPECT_EQ(chapters[i]["tags"]["title"], parts[i].title);
    EXPECT_EQ(chapters[i]["time_base"], "1/" + std::to_string(rate));
    EXPECT_EQ(chapters[i]["start"], at);
    EXPECT_EQ(chapters[i]["end"], at + parts[i].samples);
    at += parts[i].samples;
  }
}

TEST(M4bWriter, TitlesPastTheChapterTracksBoundAreCutNotCorrupted) {
  // The chapter track keeps a title's length in 16 bits: one past 64 KB
  // would overflow it. Titles are cut whole characters short of 1,000 bytes.
  TempDir dir;
  const std::string path = dir / "long.m4b";
  std::string wide;  // 70,000 bytes of two-byte characters
  for (int i = 0; i < 35000; ++i) wide += "\xC3\xA9";
  const std::vector<std::string> titles = {wide, std::string(70000, 'a'), "Short"};
  auto encoder = app::AacEncoder::open(rate);
  ASSERT_TRUE(encoder) << encoder.reason();
  auto writer = app::M4bWriter::open(path, wide, (*encoder)->stream());
  ASSERT_TRUE(writer) << writer.reason();
  std::string written;  // the writer's first failure
  const app::PacketSink place = [&](const app::AacPacket& packet) {
    if (auto placed = (*writer)->write(packet); !placed && written.empty()) written = placed.reason();
    return true;
  };
  std::int64_t start = 0;
  for (const std::string& title : titles) {
    (*writer)->beginChapter(title, start);
    const auto encoded = (*encoder)->write(tone(rate / 2, 330), place);
    ASSERT_TRUE(encoded && *encoded) << (encoded ? "" : encoded.reason());
    start += rate / 2;
  }
  const auto finished = (*encoder)->finish(place);
  ASSERT_TRUE(finished && *finished) << (finished ? "" : finished.reason());
  EXPECT_EQ(written, "");
  ASSERT_EQ(reasonOf((*writer)->finish()), "");
  writer->reset();

  const std::string ellipsis = "\xE2\x80\xA6";
  const std::vector<std::string> want = {wide.substr(0, 996) + ellipsis, std::string(997, 'a') + ellipsis, "Short"};
  const json info = probe(path);
  ASSERT_TRUE(info.is_object()) << "ffprobe could not read " << path;
  EXPECT_EQ(info["format"]["tags"]["title"], want[0]);
  ASSERT_EQ(info["chapters"].size(), titles.size()) << info.dump().substr(0, 2000);
  for (std::size_t i = 0; i < titles.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(info["chapters"][i]["tags"]["title"], want[i]);
    EXPECT_EQ(info["chapters"][i]["start"], static_cast<std::int64_t>(i) * (rate / 2));
  }
}

TEST(M4bWriter, ReportsAFileItCannotCreate) {
  TempDir dir;
  auto encoder = app::AacEncoder::open(rate);
  ASSERT_TRUE(encoder) << encoder.reason();
  auto writer = app::M4bWriter::open(dir / "missing/book.m4b", "T", (*encoder)->stream());
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.reason(), "cannot write " + (dir / "missing/book.m4b") + ": No such file or directory");
}

}  // namespace
}  // namespace kestrune::test
