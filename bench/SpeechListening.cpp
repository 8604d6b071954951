// What a listener hears at the joins between the pieces a voice speaks, and
// how long some texts take to say, measured on the audio the app makes.
//
//   KestruneListening pauses <text file> <voice id> <before|after>
//     speaks the text piece by piece and prints one JSON object:
//     {"sentence_ends": n, "paused": k, "inside": m, "seconds": s}
//     where sentence_ends counts the joins after a piece whose source ends
//     a sentence (a full stop, "!", "?" or an ellipsis, not after an
//     abbreviation), paused those with a silence of at least 0.2 s across
//     the join (|sample| <= 1 % of full scale), and inside the sentence ends
//     within a piece (". " and a capital), counted as unpaused.
//   KestruneListening seconds <text file> <voice id> <before|after>
//     speaks each paragraph (blocks between blank lines) on its own and
//     prints {"blocks": n, "seconds": s}, the audio without the pauses.
//
// "after" is the app as it is: the speech front end's pieces with their
// pauses. "before" is the app before the front end: the text cut at every
// ".", "!", "?" or ellipsis before white space and at every line break,
// each piece given to the engine as it is, with no pause of its own.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "speech/Synthesizer.hpp"

namespace {

using namespace kestrune::app;

constexpr int quiet = 328;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

/// The cut of the app before the front end, as it was.
std::vector<SpeechPiece> oldPieces(const std::string& text) {
  std::vector<SpeechPiece> out;
  const auto add = [&](std::size_t begin, std::size_t end) {
    while (begin < end && isSpace(text[begin])) ++begin;
    while (end > begin && isSpace(text[end - 1])) --end;
    for (std::size_t at = begin; at < end;) {
      std::size_t stop = std::min(end, at + 400);
      if (stop < end) {
        const std::size_t space = text.find_last_of(" \t", stop);
        if (space != std::string::npos && space > at) stop = space;
      }
      SpeechPiece piece;
      piece.sourceBegin = at;
      piece.sourceEnd = stop;
      piece.spoken = MappedText::identity(std::string_view(text).substr(at, stop - at));
      out.push_back(std::move(piece));
      at = stop;
      while (at < end && isSpace(text[at])) ++at;
    }
  };
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\n' || text[i] == '\r') {
      add(start, i);
      start = ++i;
      continue;
    }
    std::size_t j = i;
    if (text[j] == '.' || text[j] == '!' || text[j] == '?') {
      ++j;
    } else if (text.compare(j, 3, "\xE2\x80\xA6") == 0) {
      j += 3;
    } else {
      ++i;
      continue;
    }
    while (j < text.size() && (text[j] == '.' || text[j] == '!' || text[j] == '?' || text[j] == '"' ||
                               text[j] == '\'' || text[j] == ')' || text[j] == ']' || text[j] == '}')) {
      ++j;
    }
    while (j < text.size() && (text.compare(j, 3, "\xE2\x80\x9D") == 0 || text.compare(j, 3, "\xE2\x80\x99") == 0)) j += 3;
    if (j == text.size() || isSpace(text[j])) {
      add(start, j);
      start = j;
    }
    i = j;
  }
  add(start, text.size());
  return out;
}

/// Whether `source` ends a sentence: a terminator (and closers) not after an abbreviation.
bool endsSentence(const std::string& source) {
  static const std::regex end(R"([.!?…]["'’”)\]]*$)");
  static const std::regex abbreviation(
      R"((^|[^A-Za-z])(Mr|Mrs|Ms|Dr|St|Prof|Rev|Gen|Col|Capt|Lt|Sgt|Hon|Mt|No|Nos|Fig|Figs|p|pp|ch|Ch|vol|Vol|vols|e\.g|i\.e|cf|vs|viz|approx|[A-Z])\.$)");
  return std::regex_search(source, end) && !std::regex_search(source, abbreviation);
}

/// Sentence ends inside `source`: a terminator, a space and a capital, not after an abbreviation.
int endsInside(const std::string& source) {
  static const std::regex inside(R"(([A-Za-z]+)[.!?]["'’”)]* +["“]?[A-Z])");
  static const std::regex abbreviation(
      R"(^(Mr|Mrs|Ms|Dr|St|Prof|Rev|Gen|Col|Capt|Lt|Sgt|Hon|Mt|No|Nos|Fig|Figs|p|pp|ch|Ch|vol|Vol|vols|cf|vs|viz|approx|[A-Z])$)");
  int count = 0;
  for (auto it = std::sregex_iterator(source.begin(), source.end(), inside); it != std::sregex_iterator(); ++it) {
    if (!std::regex_match((*it)[1].str(), abbreviation)) ++count;
  }
  return count;
}

std::string readAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: KestruneListening pauses|seconds <text file> <voice id> <before|after>\n");
    return 2;
  }
  const std::string mode = argv[1];
  const std::string text = readAll(argv[2]);
  const std::string voice = argv[3];
  const bool after = std::string(argv[4]) == "after";
  auto made = Synthesizer::make();
  if (!made) {
    std::fprintf(stderr, "%s\n", made.reason().c_str());
    return 1;
  }
  Synthesizer& synthesizer = **made;
  const Voice* found = synthesizer.find(voice);
  if (found == nullptr) {
    std::fprintf(stderr, "unknown voice %s\n", voice.c_str());
    return 1;
  }
  const int rate = found->sampleRate;

  if (mode == "seconds") {
    std::size_t blocks = 0;
    std::uint64_t samples = 0;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find("\n\n", start);
      if (end == std::string::npos) end = text.size();
      const std::string block = text.substr(start, end - start);
      start = end + 2;
      if (block.find_first_not_of(" \n\t") == std::string::npos) continue;
      ++blocks;
      for (SpeechPiece piece : after ? synthesizer.prepare(block, voice) : oldPieces(block)) {
        piece.pause = SpeechPause::none;
        const auto spoken = synthesizer.speakPiece(piece, voice, 1.0, rate, [&](std::span<const std::int16_t> s) {
          samples += s.size();
          return true;
        }, {});
        if (!spoken) {
          std::fprintf(stderr, "%s\n", spoken.reason().c_str());
          return 1;
        }
      }
    }
    std::printf("{\"blocks\": %zu, \"seconds\": %.2f}\n", blocks, static_cast<double>(samples) / rate);
    return 0;
  }

  const std::vector<SpeechPiece> pieces = after ? synthesizer.prepare(text, voice) : oldPieces(text);
  // For each piece: its quiet samples at the start and at the end.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;
  std::uint64_t total = 0;
  for (const SpeechPiece& piece : pieces) {
    std::uint64_t leading = 0;
    std::uint64_t trailing = 0;
    bool sound = false;
    const auto spoken = synthesizer.speakPiece(piece, voice, 1.0, rate, [&](std::span<const std::int16_t> s) {
      for (const std::int16_t sample : s) {
        if (std::abs(static_cast<int>(sample)) <= quiet) {
          if (!sound) ++leading;
          ++trailing;
        } else {
          sound = true;
          trailing = 0;
        }
      }
      total += s.size();
      return true;
    }, {});
    if (!spoken) {
      std::fprintf(stderr, "%s\n", spoken.reason().c_str());
      return 1;
    }
    edges.push_back({leading, sound ? trailing : 0});
  }
  int ends = 0;
  int paused = 0;
  int inside = 0;
  const auto minimum = static_cast<std::uint64_t>(0.2 * rate);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string source = text.substr(pieces[i].sourceBegin, pieces[i].sourceEnd - pieces[i].sourceBegin);
    inside += endsInside(source);
    if (i + 1 == pieces.size() || !endsSentence(source)) continue;
    ++ends;
    if (edges[i].second + edges[i + 1].first >= minimum) ++paused;
  }
  std::printf("{\"sentence_ends\": %d, \"paused\": %d, \"inside\": %d, \"seconds\": %.2f}\n", ends, paused, inside,
              static_cast<double>(total) / rate);
  return 0;
}
