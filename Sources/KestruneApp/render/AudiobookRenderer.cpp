#include "render/AudiobookRenderer.hpp"

#include <algorithm>
#include <utility>

#include "KestruneCommon/WireContract.hpp"
#include "KestruneCommon/Utf8.hpp"
#include "books/TextCleanup.hpp"
#include "speech/Sentences.hpp"
#include "speech/SpeechLayout.hpp"

namespace kestrune::app {
namespace {

/// Pieces longer than this are cut at a sentence end (or a space).
constexpr std::size_t longestPiece = 1500;

/// Where to cut `text` (longer than longestPiece): after the last sentence
/// end within the limit, as the speech front end finds sentences, else at
/// the last space, else at the limit (moved back to a UTF-8 character start).
std::size_t cutPoint(std::string_view text) {
  const std::string_view head = utf8Prefix(text, longestPiece);
  const MappedText laidOut = layoutSpeech(head, LayoutOptions{});
  const std::vector<SentenceCut> cuts = cutSentences(laidOut.text);
  for (std::size_t i = cuts.size(); i-- > 0;) {
    if (cuts[i].pause < SpeechPause::sentence) continue;
    std::size_t at = laidOut.sourceEnd(cuts[i].end);
    // One that ends with the head may go on past it ("Mr." at the limit).
    if (at >= head.size()) continue;
    while (at < head.size() && (head[at] == ' ' || head[at] == '\n' || head[at] == '\t' || head[at] == '\r')) ++at;
    if (at > longestPiece / 3) return at;
    break;
  }
  if (const std::size_t space = head.rfind(' '); space != std::string_view::npos && space > 0) return space + 1;
  std::size_t at = longestPiece;
  while (at > 1 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

/// A piece of a chapter's text, and whether a paragraph ends with it.
struct Piece {
  std::string text;
  bool endsParagraph = false;
};

std::vector<Piece> paragraphPieces(std::string_view text) {
  std::vector<Piece> pieces;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find("\n\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view paragraph = text.substr(start, end - start);
    // A code listing is one piece however long: its speech is a short cue.
    const bool listing = paragraph.starts_with("```") || paragraph.starts_with("~~~");
    while (!listing && paragraph.size() > longestPiece) {
      const std::size_t cut = cutPoint(paragraph);
      if (hasText(paragraph.substr(0, cut))) pieces.push_back({std::string(paragraph.substr(0, cut)), false});
      paragraph.remove_prefix(cut);
    }
    if (hasText(paragraph)) {
      pieces.push_back({std::string(paragraph), true});
    } else if (!pieces.empty()) {
      pieces.back().endsParagraph = true;
    }
    start = end + 2;
  }
  return pieces;
}

}  // namespace

std::vector<std::string> speechPieces(std::string_view text) {
  std::vector<std::string> pieces;
  for (Piece& piece : paragraphPieces(text)) pieces.push_back(std::move(piece.text));
  return pieces;
}

std::vector<SpeechUnit> speechUnits(const std::vector<Chapter>& chapters) {
  std::vector<SpeechUnit> units;
  for (const Chapter& chapter : chapters) {
    units.push_back({chapter.title, true, Pause::title});
    for (Piece& piece : paragraphPieces(chapter.text)) {
      units.push_back({std::move(piece.text), false, piece.endsParagraph ? Pause::paragraph : Pause::sentence});
    }
    units.back().after = Pause::chapter;
  }
  return units;
}

Outcome<RenderEnd> renderChapters(const std::vector<SpeechUnit>& units, SpeechSupply& speech, M4bWriter& writer,
                                  const RenderHooks& hooks) {
  std::vector<std::size_t> titles;  // where each chapter starts
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (units[i].title) titles.push_back(i);
  }
  // Every unit comes from an encoder of its own; only the book's first
  // keeps its priming packet (see encodeUnit).
  bool primed = false;
  Outcome<> written = Ok{};
  auto take = [&](std::size_t index) -> Outcome<bool> {
    bool firstPacket = true;
    const PacketSink place = [&](const AacPacket& packet) {
      if (std::exchange(firstPacket, false) && primed) return true;  // a later unit's priming packet
      primed = true;
      written = writer.write(packet);
      return bool(written);
    };
    auto taken = speech.take(index, place, hooks.stopRequested);
    if (!taken) return Failure{"speech synthesis failed: " + taken.reason()};
    if (!written) return Failure{"cannot write the audiobook: " + written.reason()};
    return *taken && !hooks.stopRequested();
  };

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
    writer.beginChapter(title, writer.samplesWritten());
    auto going = take(first);
    std::size_t done = 0;
    for (std::size_t piece = first + 1; going && *going && piece < end; ++piece) {
      going = take(piece);
      done += units[piece].text.size();
      if (going && *going) report(done, total);
    }
    if (!going) return Failure{going.reason()};
    if (!*going) return RenderEnd::stopped;
    report(total, total);
  }
  return RenderEnd::finished;
}

}  // namespace kestrune::app
