// The input as a text to speak (the first byte picks the voice's style and a
// short sentence limit, so that long sentences are cut often). The front
// end's pieces keep their promises whatever the text: in order, within the
// source and apart, each with something to say in valid UTF-8 without
// control characters (ASCII alone for flite), mapped to the source, and no
// longer than a bounded expansion of the source they speak.
#include "FuzzCheck.hpp"

#include "KestruneCommon/Utf8.hpp"
#include "speech/SpeechFrontEnd.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const std::string_view source(reinterpret_cast<const char*>(data) + 1, size - 1);
  app::SpeechStyle style;
  style.english = (flags & 1) != 0;
  style.ascii = (flags & 2) != 0;
  style.heading = (flags & 4) != 0;
  style.dayFirst = (flags & 8) != 0;
  style.maximumLength = 8 + (flags >> 4) * 16;

  std::size_t previousEnd = 0;
  for (const app::SpeechPiece& piece : app::prepareSpeech(source, style)) {
    const std::string& text = piece.spoken.text;
    fuzz::require(piece.sourceBegin >= previousEnd, "pieces are in order and apart");
    fuzz::require(piece.sourceBegin <= piece.sourceEnd && piece.sourceEnd <= source.size(), "a piece is within the source");
    previousEnd = piece.sourceEnd;
    fuzz::require(!text.empty() && text.front() != ' ' && text.back() != ' ', "a piece is trimmed", text);
    fuzz::require(isValidUTF8(text), "a piece is valid UTF-8", text);
    bool word = false;
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      fuzz::require(byte >= 0x20 && byte != 0x7F, "no control characters", text);
      fuzz::require(!style.ascii || byte < 0x80, "ASCII alone for flite", text);
      word = word || (byte >= 0x80 || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'));
    }
    fuzz::require(word, "a piece says something", text);
    std::size_t at = 0;
    for (const auto& chunk : piece.spoken.chunks) {
      fuzz::require(chunk.at >= at && chunk.at < text.size(), "the map's chunks are in order");
      fuzz::require(chunk.sourceBegin <= chunk.sourceEnd && chunk.sourceEnd <= source.size(), "the map is within the source");
      at = chunk.at;
    }
    fuzz::require(!piece.spoken.chunks.empty() && piece.spoken.chunks.front().at == 0, "the map covers the piece");
    const std::size_t span = piece.sourceEnd - piece.sourceBegin;
    fuzz::require(text.size() <= 16 * span + 64, "a piece is a bounded expansion of its source", text);
  }
  return 0;
}
