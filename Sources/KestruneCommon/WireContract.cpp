#include "WireContract.hpp"

#include "Files.hpp"
#include "Utf8.hpp"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace kestrune::wire {
namespace {

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

/// The integer part of a JSON number when it is a valid TCP port. Huge and
/// fractional values are judged before any conversion, so nothing wraps.
std::optional<int> portNumber(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n >= 1 && n <= 65535) return static_cast<int>(n);
  } else if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n >= 1 && n <= 65535) return static_cast<int>(n);
  } else if (value.is_number_float()) {
    const double whole = std::trunc(value.get<double>());
    if (whole >= 1 && whole <= 65535) return static_cast<int>(whole);
  }
  return std::nullopt;
}

/// Compiled once; a RegexPattern may hand out matchers to several threads at once.
const icu::RegexPattern* progressPattern() {
  static const std::unique_ptr<icu::RegexPattern> pattern = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(icu::UnicodeString(u"ch (\\d+)/(\\d+) (\\d+)%"), 0, status));
    return U_SUCCESS(status) ? std::move(compiled) : nullptr;
  }();
  return pattern.get();
}

/// The maximal runs of digits in `text`, each as a number. \d also matches
/// digits of other scripts; a run holding any of them does not convert and is
/// left out.
std::vector<double> numbersIn(const icu::UnicodeString& text) {
  std::vector<double> numbers;
  const int32_t length = text.length();
  int32_t index = 0;
  while (index < length) {
    const UChar32 c = text.char32At(index);
    if (!u_isdigit(c)) {
      index += U16_LENGTH(c);
      continue;
    }
    std::string ascii;
    bool convertible = true;
    while (index < length) {
      const UChar32 d = text.char32At(index);
      if (!u_isdigit(d)) break;
      if (d >= u'0' && d <= u'9') {
        ascii.push_back(static_cast<char>(d));
      } else {
        convertible = false;
      }
      index += U16_LENGTH(d);
    }
    // strtod gives infinity for a run too long for a double, as a decimal
    // conversion of that text would.
    if (convertible) numbers.push_back(std::strtod(ascii.c_str(), nullptr));
  }
  return numbers;
}

/// The text before the first "|" (empty pieces skipped), trimmed of spaces
/// and tabs; the whole line when it has no piece at all.
std::string progressMessage(std::string_view line) {
  const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t start = 0;
  while (start <= line.size()) {
    const std::size_t bar = line.find('|', start);
    const std::size_t end = bar == std::string_view::npos ? line.size() : bar;
    if (end > start) {
      std::string_view piece = line.substr(start, end - start);
      while (!piece.empty() && isBlank(piece.front())) piece.remove_prefix(1);
      while (!piece.empty() && isBlank(piece.back())) piece.remove_suffix(1);
      return std::string(piece);
    }
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return std::string(line);
}

/// Titles in progress lines have at most this many characters.
constexpr std::size_t longestProgressTitle = 200;

bool isStringIntroducer(char32_t c) {
  return c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_' || c == 0x90 || c == 0x98 || c == 0x9D ||
         c == 0x9E || c == 0x9F;
}

/// Where the escape sequence that `introducer` (ESC, or a C1 CSI or string
/// introducer) began before `at` ends in `text`: a control sequence at its
/// final byte, a string at BEL or the string terminator (or the text's end),
/// anything else after the one character it takes.
std::size_t escapeEnd(std::string_view text, std::size_t at, char32_t introducer) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  char32_t kind = introducer;
  if (introducer == 0x1B) {
    if (at >= text.size()) return at;
    kind = byte(at) == '[' ? char32_t{0x9B} : byte(at);
    ++at;
  }
  if (kind == 0x9B) {
    while (at < text.size() && byte(at) >= 0x20 && byte(at) <= 0x3F) ++at;
    return at < text.size() && byte(at) >= 0x40 && byte(at) <= 0x7E ? at + 1 : at;
  }
  if (isStringIntroducer(kind)) {
    for (; at < text.size(); ++at) {
      if (byte(at) == 0x07) return at + 1;
      if (byte(at) == 0x1B && at + 1 < text.size() && text[at + 1] == '\\') return at + 2;
      if (byte(at) == 0xC2 && at + 1 < text.size() && byte(at + 1) == 0x9C) return at + 2;
    }
    return at;
  }
  while (introducer == 0x1B && kind >= 0x20 && kind <= 0x2F && at < text.size()) kind = byte(at++);  // intermediates
  return at;
}

/// `title` with the space of every "ch " that precedes a digit written as a
/// no-break space: no text of it can be read as a progress mark, whose "ch"
/// is followed by a space and a digit (of any script).
std::string withoutMarks(std::string_view title) {
  std::string out;
  out.reserve(title.size());
  for (std::size_t i = 0; i < title.size(); ++i) {
    if (title.substr(i, 3) == "ch " && i + 3 < title.size()) {
      const DecodedScalar next = decodeUTF8(title.substr(i + 3));
      if (next.valid && u_isdigit(static_cast<UChar32>(next.scalar))) {
        out += "ch\xC2\xA0";
        i += 2;
        continue;
      }
    }
    out += title[i];
  }
  return out;
}

/// A chapter title as one safe line for a terminal or a log: escape
/// sequences and control characters (C0, DEL, C1) are removed, runs of white
/// space become one space, "|" (the line's separator) becomes "/", and a
/// title longer than longestProgressTitle characters is cut with "…"; what
/// reads like a progress mark is defused (withoutMarks).
std::string progressTitle(std::string_view title) {
  std::string clean;
  clean.reserve(std::min<std::size_t>(title.size(), 4 * longestProgressTitle + 64));
  std::size_t characters = 0;
  for (std::size_t i = 0; i < title.size() && characters <= longestProgressTitle;) {
    const DecodedScalar decoded = decodeUTF8(title.substr(i));
    char32_t c = decoded.valid ? decoded.scalar : char32_t{0xFFFD};
    i += decoded.length;
    if (c == 0x1B || c == 0x9B || (c >= 0x80 && isStringIntroducer(c))) {
      i = escapeEnd(title, i, c);
      c = ' ';
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xA0 || c == 0x2028 || c == 0x2029) c = ' ';
    if (c == '|') c = '/';
    if (c == ' ' && (clean.empty() || clean.back() == ' ')) continue;
    appendUTF8(clean, c);
    ++characters;
  }
  std::string name = collapseSpaces(clean);
  const std::string_view view = name;
  std::size_t end = 0;
  std::size_t count = 0;
  std::size_t cut = 0;  // where the last character that fits ends
  while (end < view.size()) {
    if (count == longestProgressTitle - 1) cut = end;
    end += decodeUTF8(view.substr(end)).length;
    ++count;
  }
  if (count > longestProgressTitle) name = name.substr(0, cut) + "\xE2\x80\xA6";
  return withoutMarks(name);
}

}  // namespace

bool hasProfilePrefix(std::string_view voice) {
  return voice.size() >= profilePrefix.size() &&
         std::equal(profilePrefix.begin(), profilePrefix.end(), voice.begin(),
                    [](char want, char got) { return want == asciiLower(got); });
}

std::string profileVoice(std::string_view name) {
  std::string voice(profilePrefix);
  voice += name;
  return voice;
}

std::string appDataFolder() { return joinPath(dataHome(homeDirectory()), "Kestrune"); }

std::string discoveryFilePath() { return joinPath(appDataFolder(), "speech-server.json"); }

std::string encodeDiscovery(const Connection& connection) {
  return nlohmann::json{{"port", connection.port}, {"token", connection.token}}.dump();
}

std::optional<Connection> connectionFrom(const nlohmann::json& file) {
  if (!file.is_object()) return std::nullopt;
  const auto port = file.find("port");
  if (port == file.end()) return std::nullopt;
  const std::optional<int> number = portNumber(*port);
  if (!number) return std::nullopt;
  const auto token = file.find("token");
  if (token == file.end() || !token->is_string() || token->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return Connection{*number, token->get<std::string>()};
}

std::vector<std::string> renderArguments(const RenderRequest& request) {
  std::vector<std::string> arguments = {std::string(renderOption), request.book, request.output};
  if (request.voice) arguments.insert(arguments.end(), {std::string(voiceOption), *request.voice});
  if (request.dramatize) arguments.emplace_back(dramatizeOption);
  return arguments;
}

Expected<RenderRequest, std::string> parseRenderArguments(const std::vector<std::string_view>& arguments) {
  RenderRequest request;
  std::vector<std::string_view> positional;
  const std::size_t first = !arguments.empty() && arguments.front() == renderOption ? 1 : 0;
  for (std::size_t i = first; i < arguments.size(); ++i) {
    if (arguments[i] == voiceOption) {
      if (i + 1 >= arguments.size() || arguments[i + 1].empty()) {
        return "--voice needs a voice id; " + std::string(renderUsage);
      }
      request.voice = std::string(arguments[++i]);
    } else if (arguments[i] == dramatizeOption) {
      request.dramatize = true;
    } else if (arguments[i].starts_with("--")) {
      return "unknown option " + std::string(arguments[i]) + "; " + std::string(renderUsage);
    } else {
      positional.push_back(arguments[i]);
    }
  }
  if (positional.size() != 2 || positional[0].empty() || positional[1].empty()) return std::string(renderUsage);
  request.book = positional[0];
  request.output = positional[1];
  return request;
}

std::string progressLine(std::string_view title, std::size_t chapter, std::size_t chapters, int percent) {
  return progressTitle(title) + " | ch " + std::to_string(chapter) + "/" + std::to_string(chapters) + " " + std::to_string(percent) +
         "%";
}

std::optional<ProgressMark> parseProgressLine(std::string_view line) {
  const icu::RegexPattern* pattern = progressPattern();
  if (pattern == nullptr) return std::nullopt;
  const icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(line.data(), static_cast<int32_t>(line.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
  if (U_FAILURE(status) || !matcher->find(status) || U_FAILURE(status)) return std::nullopt;
  const icu::UnicodeString matched = matcher->group(status);
  if (U_FAILURE(status)) return std::nullopt;

  const std::vector<double> numbers = numbersIn(matched);
  if (numbers.size() != 3) return std::nullopt;
  return ProgressMark{numbers[0], numbers[1], numbers[2], progressMessage(line)};
}

bool isBookExtension(std::string_view extension) {
  return std::find(bookExtensions.begin(), bookExtensions.end(), extension) != bookExtensions.end();
}

std::string supportedBookTypes() {
  std::string out;
  for (const auto extension : bookExtensions) {
    if (!out.empty()) out += ' ';
    out += '.';
    out += extension;
  }
  return out;
}

}  // namespace kestrune::wire
