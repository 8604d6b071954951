// The WAV files of POST /v1/audio/speech.
#include "audio/Wav.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace kestrune::test {
namespace {

// Reads four bytes at `at` as an unsigned little-endian number, starting from the highest byte and
// shifting each lower one in after it, so bytes 10 00 00 00 give 16. Casting each byte to unsigned
// char first keeps a byte such as 0xFF from sign-extending into the upper bits.
std::uint32_t le32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

// Two bytes at `at`, low byte first; callers cast the result to int16_t to read a signed sample,
// so bytes FF FF come back as -1.
std::uint16_t le16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

TEST(Wav, HeaderDescribesMono16BitPcmAndSamplesFollowLittleEndian) {
  const std::vector<std::int16_t> samples = {0, 1, -1, 32767, -32768};
  const std::string wav = app::wavFile(samples, 22050);
  ASSERT_EQ(wav.size(), 44u + 2 * samples.size());
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // The RIFF size counts everything after its own first eight bytes: 44 + 10 − 8 = 46 for these
  // five samples.
  EXPECT_EQ(le32(wav, 4), wav.size() - 8);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(le32(wav, 16), 16u);
  EXPECT_EQ(le16(wav, 20), 1u) << "PCM";
  EXPECT_EQ(le16(wav, 22), 1u) << "mono";
  EXPECT_EQ(le32(wav, 24), 22050u);
  // Bytes per second are the rate times the block align: 22,050 × 2 = 44,100.
  EXPECT_EQ(le32(wav, 28), 44100u) << "bytes per second";
  EXPECT_EQ(le16(wav, 32), 2u) << "block align";
  EXPECT_EQ(le16(wav, 34), 16u) << "bits per sample";
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(le32(wav, 40), 2 * samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(static_cast<std::int16_t>(le16(wav, 44 + 2 * i)), samples[i]);
  }
}

TEST(Wav, NoSamplesIsAHeaderWithAnEmptyDataChunk) {
  const std::string wav = app::wavFile({}, 16000);
  ASSERT_EQ(wav.size(), 44u);
  // With no samples the RIFF size is the bare header less eight bytes: 44 − 8 = 36.
  EXPECT_EQ(le32(wav, 4), 36u);
  EXPECT_EQ(le32(wav, 24), 16000u);
  EXPECT_EQ(le32(wav, 40), 0u);
}

}  // namespace
}  // namespace kestrune::test
