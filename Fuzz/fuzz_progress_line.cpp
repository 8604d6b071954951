// The input as renderer output: every line through AudiobookProgress::parse,
// and the last lines as the tail of a failed render. A progress update stays
// within 0...100 percent and every text stays valid UTF-8.
#include "FuzzCheck.hpp"

#include "AudiobookProgress.hpp"
#include "Text.hpp"
#include "KestruneCommon/Utf8.hpp"
#include "KestruneCommon/WireContract.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>

using namespace kestrune;

namespace {

constexpr std::size_t tailLimit = 20;  // the job keeps this many lines

void checkUpdate(const std::string& line) {
  const auto update = AudiobookProgress::parse(line);
  if (!update) return;
  fuzz::require(std::isfinite(update->percent) && update->percent >= 0 && update->percent <= 100,
                "percent outside 0...100", std::to_string(update->percent) + " from " + line);
  fuzz::require(isValidUTF8(update->message), "progress message is not valid UTF-8", update->message);
  fuzz::require(line.find("ch ") != std::string::npos && line.find('%') != std::string::npos,
                "update from a line without a progress mark", line);
  fuzz::require(update->message.size() <= line.size(), "progress message longer than its line", update->message);
  // "$" in the parser's pattern also matches before one final line
  // terminator, so a mark followed by a carriage return still ends its line.
  std::string_view marked = line;
  for (const std::string_view terminator : {"\r", "\v", "\f", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
    if (marked.ends_with(terminator)) {
      marked.remove_suffix(terminator.size());
      break;
    }
  }
  fuzz::require(marked.ends_with('%'), "update from a mark that does not end its line", line);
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
  const std::string text = repairUTF8(std::string_view(reinterpret_cast<const char*>(data), size));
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
