// Reading the renderer's progress lines and wording its failures.
#include "AudiobookProgress.hpp"

#include "KestruneCommon/WireContract.hpp"

namespace kestrune::AudiobookProgress {
namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
  // substr clamps to the text's length, so a text shorter than the prefix simply compares unequal.
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::optional<Update> parse(std::string_view line) {
  const std::optional<wire::ProgressMark> mark = wire::parseProgressLine(line);
  // Written as !(x > 0) so that zero, negative and NaN chapter counts are all rejected before the
  // division.
  if (!mark || !(mark->chapters > 0)) return std::nullopt;
  // For example, chapter 3 of 4 at 50% gives (2 + 0.5) / 4 * 100 = 62.5.
  double overall = ((mark->chapter - 1) + mark->percent / 100) / mark->chapters * 100;
  // Written so that NaN (from infinite counts) also ends at 0.
  if (!(overall > 0)) overall = 0;
  if (overall > 100) overall = 100;
  return Update{overall, mark->message};
}

std::string failureMessage(std::int32_t status, const std::deque<std::string>& tail) {
  if (status == wire::renderStopped) return "The audiobook render was cancelled.";
  const std::string* detail = nullptr;
  // Searches from the newest line backwards, so the latest error or stopped line is the one
  // reported.
  for (auto it = tail.rbegin(); it != tail.rend(); ++it) {
    if (startsWith(*it, wire::errorLinePrefix) || startsWith(*it, wire::stoppedLinePrefix)) {
      detail = &*it;
      break;
    }
  }
  // Without such a line, the last line of output is used instead.
  if (detail == nullptr && !tail.empty()) detail = &tail.back();
  std::string message = "Audiobook render failed (exit " + std::to_string(status) + ")";
  // With an empty tail, the message is only the exit code, for example "Audiobook render failed
  // (exit 1)."
  if (detail == nullptr) return message + ".";
  return message + ": " + *detail;
}

}  // namespace kestrune::AudiobookProgress
