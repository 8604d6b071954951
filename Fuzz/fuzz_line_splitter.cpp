// The input as a renderer's error stream, arriving in pieces: however the
// bytes are cut, OutputLineSplitter must give the same lines as when they
// come in one piece, and those lines must be what the stream holds: each LF
// ends a line, repaired and trimmed; the rest is repaired only.
#include "FuzzCheck.hpp"

#include "ProcessRunner.hpp"
#include "Text.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using namespace kestrune;

namespace {

/// Chunk sizes from a generator seeded with the input itself: every input
/// gets its own cuts, and a saved crash replays with the same ones.
class Cuts {
 public:
  explicit Cuts(std::string_view bytes) {
    for (unsigned char c : bytes) state_ = (state_ ^ c) * 0x100000001b3ULL;  // FNV-1a
  }
  /// Mostly small pieces (0 included, so that empty reads occur), sometimes large.
  std::size_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return (state_ & 7) == 0 ? static_cast<std::size_t>(state_ >> 8) % 4096 : static_cast<std::size_t>(state_ >> 8) % 8;
  }

 private:
  std::uint64_t state_ = 0xcbf29ce484222325ULL;
};

std::vector<std::string> split(std::string_view bytes, Cuts* cuts) {
  std::vector<std::string> lines;
  const auto collect = [&lines](const std::string& line) { lines.push_back(line); };
  OutputLineSplitter splitter;
  if (cuts == nullptr) {
    splitter.feed(bytes, collect);
  } else {
    while (!bytes.empty()) {
      const std::size_t piece = std::min(cuts->next(), bytes.size());
      splitter.feed(bytes.substr(0, piece), collect);
      bytes.remove_prefix(piece);
    }
  }
  splitter.finish(collect);
  return lines;
}

/// The lines the stream holds, worked out directly.
std::vector<std::string> expectedLines(std::string_view bytes) {
  std::vector<std::string> lines;
  for (std::size_t end; (end = bytes.find('\n')) != std::string_view::npos; bytes.remove_prefix(end + 1))
    lines.push_back(trimWhitespace(repairUTF8(bytes.substr(0, end))));
  if (!bytes.empty()) lines.push_back(repairUTF8(bytes));
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Cuts cuts(bytes);
  const std::vector<std::string> whole = split(bytes, nullptr);
  const std::vector<std::string> pieces = split(bytes, &cuts);

  fuzz::require(pieces == whole, "cutting the stream changed its lines");
  fuzz::require(whole == expectedLines(bytes), "lines differ from the stream's lines");
  for (const auto& line : whole) {
    fuzz::require(isValidUTF8(line), "line is not valid UTF-8", line);
    fuzz::require(line.find('\n') == std::string::npos, "line holds a line feed", line);
  }
  return 0;
}
