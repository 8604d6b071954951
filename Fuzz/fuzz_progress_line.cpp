// The input as renderer output: every line through AudiobookProgress::parse,
// checked against a plain reading of the rule (the first "ch N/M P%" found
// anywhere in the line, whatever surrounds it: invalid UTF-8, line
// terminators of any kind), and the last lines as the tail of a failed
// render. A chapter title's progress line carries its own mark only.
#include "FuzzCheck.hpp"

#include "AudiobookProgress.hpp"
#include "Text.hpp"
#include "KestruneCommon/Utf8.hpp"
#include "KestruneCommon/WireContract.hpp"

#include <unicode/uchar.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace kestrune;

namespace {

constexpr std::size_t tailLimit = 20;  // the job keeps this many lines

bool isDigit(char32_t c) { return u_isdigit(static_cast<UChar32>(c)) != 0; }

/// The end of the run of digits at `at` in `text` (at itself when none).
std::size_t digitsEnd(const std::u32string& text, std::size_t at) {
  while (at < text.size() && isDigit(text[at])) ++at;
  return at;
}

/// The first mark "ch <digits>/<digits> <digits>%" of `text`, as its span.
std::optional<std::pair<std::size_t, std::size_t>> firstMark(const std::u32string& text) {
  for (std::size_t start = 0; start + 3 <= text.size(); ++start) {
    if (text.compare(start, 3, U"ch ") != 0) continue;
    std::size_t at = start + 3;
    std::size_t end = digitsEnd(text, at);
    if (end == at || end >= text.size() || text[end] != U'/') continue;
    at = end + 1;
    end = digitsEnd(text, at);
    if (end == at || end >= text.size() || text[end] != U' ') continue;
    at = end + 1;
    end = digitsEnd(text, at);
    if (end == at || end >= text.size() || text[end] != U'%') continue;
    return std::make_pair(start, end + 1);
  }
  return std::nullopt;
}

/// What parse must give for `line`, read step by step from the rule.
std::optional<AudiobookProgress::Update> expectedUpdate(std::string_view line) {
  const std::u32string text = scalars(line);
  const auto mark = firstMark(text);
  if (!mark) return std::nullopt;
  std::vector<double> numbers;
  for (std::size_t at = mark->first; at < mark->second;) {
    if (!isDigit(text[at])) {
      ++at;
      continue;
    }
    std::string ascii;
    bool convertible = true;
    for (; at < mark->second && isDigit(text[at]); ++at) {
      if (text[at] >= U'0' && text[at] <= U'9') {
        ascii.push_back(static_cast<char>(text[at]));
      } else {
        convertible = false;
      }
    }
    if (convertible) numbers.push_back(std::strtod(ascii.c_str(), nullptr));
  }
  if (numbers.size() != 3 || !(numbers[1] > 0)) return std::nullopt;
  double overall = ((numbers[0] - 1) + numbers[2] / 100) / numbers[1] * 100;
  if (!(overall > 0)) overall = 0;
  if (overall > 100) overall = 100;

  std::string message(line);
  for (std::size_t from = 0; from <= line.size();) {
    std::size_t bar = line.find('|', from);
    if (bar == std::string_view::npos) bar = line.size();
    if (bar > from) {
      std::string_view piece = line.substr(from, bar - from);
      while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
      while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
      message = std::string(piece);
      break;
    }
    from = bar + 1;
  }
  return AudiobookProgress::Update{overall, message};
}

void checkUpdate(std::string_view line) {
  const auto update = AudiobookProgress::parse(line);
  const auto want = expectedUpdate(line);
  fuzz::require(update.has_value() == want.has_value(),
                update ? "an update from a line without a usable mark" : "no update from a line with a mark",
                std::string(line));
  if (!update) return;
  fuzz::require(std::isfinite(update->percent) && update->percent >= 0 && update->percent <= 100,
                "percent outside 0...100", std::to_string(update->percent) + " from " + std::string(line));
  fuzz::require(update->percent == want->percent, "percent differs from the rule",
                std::to_string(update->percent) + " for " + std::to_string(want->percent) + " from " + std::string(line));
  fuzz::require(update->message == want->message, "message differs from the rule", update->message);
}

/// Any text as a chapter title: its progress line carries its own mark
/// only, and a title without controls, at most 200 characters long.
void checkTitle(const std::string& title) {
  const std::string line = wire::progressLine(title, 2, 4, 50);
  fuzz::require(isValidUTF8(line), "progress line is not valid UTF-8", line);
  for (const char32_t c : scalars(line)) {
    fuzz::require(c >= 0x20 && !(c >= 0x7F && c <= 0x9F), "a control character in a progress line", line);
  }
  const auto update = AudiobookProgress::parse(line);
  fuzz::require(update.has_value() && update->percent == 37.5, "a title changed the line's progress", line);
  fuzz::require(scalars(update->message).size() <= 200, "progress title longer than 200 characters", line);
}

void checkFailure(std::int32_t status, const std::deque<std::string>& tail) {
  const std::string message = AudiobookProgress::failureMessage(status, tail);
  fuzz::require(isValidUTF8(message), "failure message is not valid UTF-8", message);
  if (status == 3) {
    fuzz::require(message == "The audiobook render was cancelled.", "wrong cancellation message", message);
    return;
  }
  const std::string head = "Audiobook render failed (exit " + std::to_string(status) + ")";
  if (tail.empty()) {
    fuzz::require(message == head + ".", "wrong message without output", message);
    return;
  }
  fuzz::require(message.starts_with(head + ": "), "wrong failure message", message);
  const std::string detail = message.substr(head.size() + 2);
  bool diagnostic = false;
  for (const auto& line : tail) diagnostic |= line.starts_with("error:") || line.starts_with("stopped:");
  if (!diagnostic) {
    fuzz::require(detail == tail.back(), "detail is not the newest line", message);
  } else {
    fuzz::require(detail.starts_with("error:") || detail.starts_with("stopped:"), "diagnostic line not preferred",
                  message);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  checkUpdate(raw);
  const std::string text = repairUTF8(raw);
  checkUpdate(text);
  checkTitle(std::string(reinterpret_cast<const char*>(data), size));

  std::deque<std::string> tail;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    checkUpdate(line);
    tail.push_back(std::move(line));
    if (tail.size() > tailLimit) tail.pop_front();
    start = end + 1;
  }

  // The first bytes double as an exit status, so unusual values come up too.
  std::int32_t derived = 0;
  if (size > 0) std::memcpy(&derived, data, size < sizeof derived ? size : sizeof derived);
  for (std::int32_t status : {0, 1, 3, 9, -1, derived}) {
    checkFailure(status, tail);
    checkFailure(status, {});
  }
  return 0;
}
