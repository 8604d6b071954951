// The input as a renderer's error stream, arriving in pieces: however the
// bytes are cut, OutputLineSplitter must give the same lines as when they
// come in one piece, and those lines must be what the stream holds: each LF
// ends a line, repaired and trimmed; the rest is repaired only. The common
// splitter under it, with a cap on a line's length (as the window program's
// socket has), must drop exactly the lines over the cap, however cut.
#include "FuzzCheck.hpp"

#include "KestruneCommon/LineSplitter.hpp"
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

/// The lines under the cap and the count of those over it, through a capped splitter.
std::pair<std::vector<std::string>, std::size_t> capped(std::string_view bytes, std::size_t cap, Cuts* cuts) {
  std::vector<std::string> lines;
  const auto collect = [&lines](std::string_view line) { lines.emplace_back(line); };
  LineSplitter splitter(cap);
  while (!bytes.empty()) {
    const std::size_t piece = cuts == nullptr ? bytes.size() : std::min(cuts->next(), bytes.size());
    splitter.feed(bytes.substr(0, piece), collect);
    bytes.remove_prefix(piece);
  }
  splitter.finish(collect);
  return {lines, splitter.dropped()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Cuts cuts(bytes);
  const std::vector<std::string> whole = split(bytes, nullptr);
  const std::vector<std::string> pieces = split(bytes, &cuts);

  fuzz::require(pieces == whole, "cutting the stream changed its lines");
  fuzz::require(whole == expectedLines(bytes), "lines differ from the stream's lines");
  // A cap from the input's first byte, small enough to be met often.
  const std::size_t cap = bytes.empty() ? 1 : static_cast<unsigned char>(bytes[0]) % 16 + 1;
  Cuts cappedCuts(bytes);
  const auto [cappedWhole, droppedWhole] = capped(bytes, cap, nullptr);
  const auto [cappedPieces, droppedPieces] = capped(bytes, cap, &cappedCuts);
  fuzz::require(cappedWhole == cappedPieces && droppedWhole == droppedPieces, "cutting the stream changed what the cap dropped");
  std::vector<std::string> wanted;
  std::size_t over = 0;
  for (std::string_view rest = bytes; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (line.size() > cap) ++over;
    else if (end != std::string_view::npos || !line.empty()) wanted.emplace_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  fuzz::require(cappedWhole == wanted, "the capped lines differ from the stream's lines under the cap");
  fuzz::require(droppedWhole == over, "the lines dropped are not those over the cap");
  for (const auto& line : whole) {
    fuzz::require(isValidUTF8(line), "line is not valid UTF-8", line);
    fuzz::require(line.find('\n') == std::string::npos, "line holds a line feed", line);
  }
  return 0;
}
