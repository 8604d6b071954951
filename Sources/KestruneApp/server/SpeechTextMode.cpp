// Speech-text mode: what the engine is given for a text, without speaking it.
#include "server/SpeechTextMode.hpp"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "KestruneCommon/Files.hpp"
#include "KestruneCommon/PosixIO.hpp"
#include "KestruneCommon/Utf8.hpp"
#include "KestruneCommon/WireContract.hpp"
#include "server/Preferences.hpp"
#include "speech/Synthesizer.hpp"

namespace kestrune::app {
namespace {

// Printed through fail() for an option that is not recognised, a second path, a repeated --voice
// or a --voice with no value after it.
constexpr std::string_view usage = "usage: Kestrune --speech-text [--voice <id>] [<file> | -]";
/// The longest text read: as much as a book may hold.
constexpr std::size_t longestText = 64u << 20;

// Writes the reason as one "error: ..." line and returns exit status 1, so callers can return its
// result directly.
int fail(const std::string& reason) {
  std::fprintf(stderr, "error: %s\n", reason.c_str());
  return 1;
}

// The name printed in a line's "pause" member; a value outside the listed cases falls through to
// "none".
const char* pauseName(SpeechPause pause) {
  switch (pause) {
    case SpeechPause::none:
      return "none";
    case SpeechPause::clause:
      return "clause";
    case SpeechPause::sentence:
      return "sentence";
    case SpeechPause::paragraph:
      return "paragraph";
    case SpeechPause::heading:
      return "heading";
  }
  return "none";
}

// A path other than "-" is read whole, up to longestText bytes; "-" reads standard input in 64 KiB
// chunks until end of file.
Outcome<std::string> readInput(const std::string& path) {
  if (path != "-") {
    auto read = readFile(path, longestText);
    if (!read) return Failure{"cannot read " + path + ": " + systemErrorText(read.error())};
    return std::move(*read);
  }
  std::string text;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = retryOnInterrupt([&] { return ::read(STDIN_FILENO, buffer, sizeof buffer); });
    if (got < 0) return Failure{"cannot read standard input: " + systemErrorText(errno)};
    if (got == 0) return text;
    // The size is checked before appending, so the text never grows past longestText, and an
    // overlong input fails without reading further.
    if (text.size() + static_cast<std::size_t>(got) > longestText) return Failure{"the text is longer than 64 MiB"};
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

int runSpeechText(const std::vector<std::string_view>& arguments) {
  std::optional<std::string> voice;
  std::string path = "-";
  bool pathGiven = false;
  // arguments[0] is never examined; parsing starts at the second entry.
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == "--voice" && i + 1 < arguments.size() && !voice) {
      voice = std::string(arguments[++i]);
    } else if (!pathGiven && (arguments[i] == "-" || !arguments[i].starts_with("--"))) {
      path = std::string(arguments[i]);
      pathGiven = true;
    } else {
      return fail(std::string(usage));
    }
  }
  try {
    auto text = readInput(path);
    if (!text) return fail(text.reason());
    // The repaired text is what the synthesizer is given and what the code point offsets are
    // counted over, so both see the same bytes.
    const std::string source = repairUTF8(*text);
    auto made = Synthesizer::make();
    if (!made) return fail(made.reason());
    const Synthesizer& synthesizer = **made;
    // Without --voice, the saved default voice is used only when this synthesizer still has it;
    // otherwise the synthesizer's own default is used.
    if (!voice) {
      const auto saved = savedDefaultVoice(wire::appDataFolder());
      voice = saved && synthesizer.find(*saved) != nullptr ? *saved : synthesizer.defaultVoice();
    }
    if (synthesizer.find(*voice) == nullptr) return fail("unknown voice " + *voice);

    std::string out;
    std::size_t byte = 0;
    std::size_t point = 0;
    // Turns a byte offset into a code point offset by counting only the bytes since the previous
    // call. For offsets 0, 5 and 9, it counts bytes 0–5 and then 5–9, so in-order pieces cost one
    // pass over the text.
    const auto pointAt = [&](std::size_t target) {
      if (target < byte) byte = point = 0;  // pieces come in order; never taken
      point += codePointCount(std::string_view(source).substr(byte, target - byte));
      byte = target;
      return point;
    };
    for (const SpeechPiece& piece : synthesizer.prepare(source, *voice)) {
      const std::size_t begin = pointAt(piece.sourceBegin);
      const std::size_t end = pointAt(piece.sourceEnd);
      nlohmann::ordered_json line = {{"text", piece.spoken.text},
                                     {"source", nlohmann::ordered_json::array({begin, end})},
                                     {"pause", pauseName(piece.pause)}};
      // Invalid UTF-8 in a piece's text is replaced instead of throwing, so one bad piece does not
      // end the output.
      out += line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
      out += '\n';
      // Output is written in batches of at least 64 KiB rather than line by line; the remainder
      // goes out after the loop.
      if (out.size() >= (1u << 16)) {
        if (writeAll(STDOUT_FILENO, out) != 0) return fail("cannot write to standard output");
        out.clear();
      }
    }
    if (writeAll(STDOUT_FILENO, out) != 0) return fail("cannot write to standard output");
    return 0;
  } catch (const std::exception& error) {
    // Any exception, from the synthesizer or the JSON library, becomes the usual error line and
    // status 1.
    return fail(std::string("unexpected failure: ") + error.what());
  }
}

}  // namespace kestrune::app
