// Reading the renderer's progress lines and wording its failures.
#include "AudiobookProgress.hpp"

#include "Text.hpp"

#include <cstdlib>
#include <memory>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <vector>

namespace kestrune::AudiobookProgress {
namespace {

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
  std::size_t start = 0;
  while (start <= line.size()) {
    const std::size_t bar = line.find('|', start);
    const std::size_t end = bar == std::string_view::npos ? line.size() : bar;
    if (end > start) return trimSpacesAndTabs(line.substr(start, end - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return std::string(line);
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::optional<Update> parse(std::string_view line) {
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
  const double chapter = numbers[0];
  const double chapters = numbers[1];
  const double chapterPercent = numbers[2];
  if (!(chapters > 0)) return std::nullopt;

  double overall = ((chapter - 1) + chapterPercent / 100) / chapters * 100;
  // Written so that NaN (from infinite counts) also ends at 0.
  if (!(overall > 0)) overall = 0;
  if (overall > 100) overall = 100;
  return Update{overall, progressMessage(line)};
}

std::string failureMessage(std::int32_t status, const std::deque<std::string>& tail) {
  if (status == 3) return "The audiobook render was cancelled.";
  const std::string* detail = nullptr;
  for (auto it = tail.rbegin(); it != tail.rend(); ++it) {
    if (startsWith(*it, "error:") || startsWith(*it, "stopped:")) {
      detail = &*it;
      break;
    }
  }
  if (detail == nullptr && !tail.empty()) detail = &tail.back();
  std::string message = "Audiobook render failed (exit " + std::to_string(status) + ")";
  if (detail == nullptr) return message + ".";
  return message + ": " + *detail;
}

}  // namespace kestrune::AudiobookProgress
