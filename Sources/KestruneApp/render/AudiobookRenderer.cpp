#include "render/AudiobookRenderer.hpp"

#include <algorithm>

#include "KestruneCommon/WireContract.hpp"
#include "books/TextCleanup.hpp"

namespace kestrune::app {
namespace {

/// Pieces longer than this are cut at a sentence end (or a space).
constexpr std::size_t longestPiece = 1500;
constexpr double pauseAfterTitle = 0.6;    // seconds
constexpr double pauseAfterChapter = 1.2;  // seconds

std::int64_t samplesFor(double seconds) { return static_cast<std::int64_t>(seconds * Synthesizer::sampleRate); }

/// Where to cut `text` (longer than longestPiece): after the last sentence
/// end within the limit, else at the last space, else at the limit (moved
/// back to a UTF-8 character start).
std::size_t cutPoint(std::string_view text) {
  const std::string_view head = text.substr(0, longestPiece);
  std::size_t best = std::string_view::npos;
  for (std::string_view end : {". ", "! ", "? ", "\xE2\x80\x9D ", "\" "}) {
    const std::size_t at = head.rfind(end);
    if (at != std::string_view::npos && (best == std::string_view::npos || at + end.size() > best)) {
      best = at + end.size();
    }
  }
  if (best != std::string_view::npos && best > longestPiece / 3) return best;
  if (const std::size_t space = head.rfind(' '); space != std::string_view::npos && space > 0) return space + 1;
  std::size_t at = longestPiece;
  while (at > 1 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

class ChapterRender {
 public:
  ChapterRender(SpeechSupply& speech, M4bWriter& writer, const RenderHooks& hooks)
      : speech_(speech), writer_(writer), hooks_(hooks) {}

  /// Writes unit `index`'s speech; false when stopped, the reason on failure.
  Outcome<bool> speak(std::size_t index) {
    Outcome<> written = Ok{};
    const AudioSink sink = [&](std::span<const std::int16_t> samples) {
      written = writer_.write(samples);
      return bool(written);
    };
    auto taken = speech_.take(index, sink, hooks_.stopRequested);
    if (!taken) return Failure{"speech synthesis failed: " + taken.reason()};
    if (!written) return Failure{"cannot encode the audiobook: " + written.reason()};
    return *taken && !hooks_.stopRequested();
  }

  Outcome<bool> pause(double seconds) {
    if (auto written = writer_.writeSilence(samplesFor(seconds)); !written) {
      return Failure{"cannot encode the audiobook: " + written.reason()};
    }
    return !hooks_.stopRequested();
  }

 private:
  SpeechSupply& speech_;
  M4bWriter& writer_;
  const RenderHooks& hooks_;
};

}  // namespace

std::vector<std::string> speechPieces(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find("\n\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view paragraph = text.substr(start, end - start);
    while (paragraph.size() > longestPiece) {
      const std::size_t cut = cutPoint(paragraph);
      if (hasText(paragraph.substr(0, cut))) pieces.emplace_back(paragraph.substr(0, cut));
      paragraph.remove_prefix(cut);
    }
    if (hasText(paragraph)) pieces.emplace_back(paragraph);
    start = end + 2;
  }
  return pieces;
}

std::vector<SpeechUnit> speechUnits(const std::vector<Chapter>& chapters) {
  std::vector<SpeechUnit> units;
  for (const Chapter& chapter : chapters) {
    units.push_back({chapter.title, true});
    for (std::string& piece : speechPieces(chapter.text)) units.push_back({std::move(piece), false});
  }
  return units;
}

Outcome<RenderEnd> renderChapters(const std::vector<SpeechUnit>& units, SpeechSupply& speech, M4bWriter& writer,
                                  const RenderHooks& hooks) {
  std::vector<std::size_t> titles;  // where each chapter starts
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (units[i].title) titles.push_back(i);
  }
  ChapterRender render(speech, writer, hooks);
  for (std::size_t chapter = 0; chapter < titles.size(); ++chapter) {
    const std::size_t first = titles[chapter];
    const std::size_t end = chapter + 1 < titles.size() ? titles[chapter + 1] : units.size();
    const std::string& title = units[first].text;
    int reported = -1;
    auto report = [&](std::size_t done, std::size_t total) {
      const int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
      if (percent == reported) return;
      reported = percent;
      hooks.progress(wire::progressLine(title, chapter + 1, titles.size(), percent));
    };
    std::size_t total = 0;
    for (std::size_t piece = first + 1; piece < end; ++piece) total += units[piece].text.size();

    report(0, total);
    writer.beginChapter(title);
    auto going = render.speak(first);
    if (going && *going) going = render.pause(pauseAfterTitle);
    std::size_t done = 0;
    for (std::size_t piece = first + 1; going && *going && piece < end; ++piece) {
      going = render.speak(piece);
      done += units[piece].text.size();
      if (going && *going) report(done, total);
    }
    if (going && *going) going = render.pause(pauseAfterChapter);
    if (!going) return Failure{going.reason()};
    if (!*going) return RenderEnd::stopped;
    report(total, total);
  }
  return RenderEnd::finished;
}

}  // namespace kestrune::app
