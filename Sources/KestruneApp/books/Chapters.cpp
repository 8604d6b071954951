#include "books/Chapters.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>

#include "books/TextCleanup.hpp"

namespace kestrune::app {
namespace {

constexpr std::size_t longestHeading = 100;
constexpr std::size_t longestSubtitle = 60;

bool isNumberWord(std::string_view word) {
  static constexpr std::array<std::string_view, 29> words = {
      "one",    "two",    "three",    "four",     "five",    "six",     "seven",     "eight",    "nine",     "ten",
      "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen", "twenty",
      "thirty", "forty",  "fifty",    "sixty",    "seventy", "eighty",  "ninety",    "hundred",  "thousand"};
  return std::find(words.begin(), words.end(), word) != words.end();
}

/// A chapter number: digits, a Roman numeral or number words ("twenty-one").
bool isChapterNumber(std::string_view token) {
  if (token.empty()) return false;
  if (std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
  if (token.find_first_not_of("ivxlcdm") == std::string_view::npos) return true;
  std::size_t start = 0;
  while (start <= token.size()) {
    const std::size_t dash = std::min(token.find('-', start), token.size());
    if (!isNumberWord(token.substr(start, dash - start))) return false;
    start = dash + 1;
  }
  return true;
}

/// Whether `rest` (the text after a heading's label) begins as a title
/// separator does: ".", ":", "-", an en or em dash.
bool startsWithSeparator(std::string_view rest) {
  return rest.starts_with('.') || rest.starts_with(':') || rest.starts_with('-') || rest.starts_with("\xE2\x80\x93") ||
         rest.starts_with("\xE2\x80\x94");
}

bool hasLowercase(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

std::string_view trimLeft(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return text;
}

/// The length of the (lower-case) word at the start of `text`: up to a
/// space or a separator character.
std::size_t wordLength(std::string_view text) {
  std::size_t i = 0;
  auto isLetter = [&](std::size_t k) { return k < text.size() && text[k] >= 'a' && text[k] <= 'z'; };
  while (i < text.size() && text[i] != ' ' && text[i] != ',') {
    const bool innerHyphen = text[i] == '-' && i > 0 && isLetter(i - 1) && isLetter(i + 1);  // "twenty-one"
    if (startsWithSeparator(text.substr(i)) && !innerHyphen) break;
    ++i;
  }
  return i;
}

bool endsLikeSentence(std::string_view text) {
  static constexpr std::array<std::string_view, 11> ends = {
      ".", "!", "?", ",", ";", ":", "\"", "'", "\xE2\x80\x9D", "\xE2\x80\x99", "\xE2\x80\xA6"};
  return std::any_of(ends.begin(), ends.end(), [&](std::string_view end) { return text.ends_with(end); });
}

/// Whether every word of four letters or more begins with a capital (or
/// something other than a lower-case letter): "Chapter 2: Into the Woods".
bool isTitleCase(std::string_view line) {
  std::size_t start = 0;
  while (start < line.size()) {
    const std::size_t end = std::min(line.find(' ', start), line.size());
    const std::string_view word = line.substr(start, end - start);
    if (word.size() >= 4 && word[0] >= 'a' && word[0] <= 'z') return false;
    start = end + 1;
  }
  return true;
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string joinParagraphs(const std::vector<std::string>& paragraphs) {
  std::string text;
  for (const std::string& paragraph : paragraphs) {
    if (!hasText(paragraph)) continue;
    if (!text.empty()) text += "\n\n";
    text += paragraph;
  }
  return text;
}

}  // namespace

bool isChapterHeading(std::string_view line, bool* numberOnly) {
  if (numberOnly) *numberOnly = false;
  const std::string trimmed = collapseSpaces(line);
  if (trimmed.empty() || trimmed.size() > longestHeading) return false;
  const std::string lower = asciiLower(trimmed);
  const std::string_view view = lower;
  const std::size_t firstLength = wordLength(view);
  const std::string_view first = view.substr(0, firstLength);
  const std::string_view afterFirst = trimLeft(view.substr(firstLength));

  static constexpr std::array<std::string_view, 8> standalone = {
      "prologue", "epilogue", "preface", "foreword", "introduction", "afterword", "interlude", "conclusion"};
  if (std::find(standalone.begin(), standalone.end(), first) != standalone.end()) {
    return afterFirst.empty() || startsWithSeparator(afterFirst);
  }
  if (first != "chapter" && first != "part" && first != "book") return false;
  const std::size_t numberLength = wordLength(afterFirst);
  if (!isChapterNumber(afterFirst.substr(0, numberLength))) return false;
  const std::string_view rest = trimLeft(afterFirst.substr(numberLength));
  const bool bare = rest.empty() || rest == "." || rest == ":";
  if (numberOnly) *numberOnly = bare;
  return bare || startsWithSeparator(rest) || !hasLowercase(trimmed);
}

std::vector<Block> blocksFromPlainText(std::string_view text) {
  // Paragraphs are runs of lines that hold text.
  std::vector<std::vector<std::string_view>> paragraphs;
  bool inParagraph = false;
  for (std::string_view line : splitLines(text)) {
    if (!hasText(line)) {
      inParagraph = false;
      continue;
    }
    if (!inParagraph) paragraphs.emplace_back();
    paragraphs.back().push_back(line);
    inParagraph = true;
  }

  std::vector<Block> blocks;
  std::string body;
  auto flushBody = [&] {
    if (!body.empty()) blocks.push_back({0, body});
    body.clear();
  };
  for (std::size_t p = 0; p < paragraphs.size(); ++p) {
    const auto& lines = paragraphs[p];
    for (std::size_t l = 0; l < lines.size(); ++l) {
      bool numberOnly = false;
      bool heading = isChapterHeading(lines[l], &numberOnly);
      // Inside a paragraph (PDF text has no blank lines) only a label or a
      // title-cased line counts: a wrapped line may well begin "Book 2. Then".
      if (heading && l > 0) {
        const std::string line = collapseSpaces(lines[l]);
        heading = (numberOnly || isTitleCase(line)) && !endsLikeSentence(line);
      }
      if (!heading) {
        const std::string line = collapseSpaces(lines[l]);
        if (!body.empty() && !line.empty()) body += ' ';
        body += line;
        continue;
      }
      flushBody();
      std::string title = collapseSpaces(lines[l]);
      while (title.ends_with('.') || title.ends_with(':')) title.pop_back();
      const bool lastLine = l + 1 == lines.size();
      if (numberOnly && lastLine && p + 1 < paragraphs.size() && paragraphs[p + 1].size() == 1) {
        const std::string next = collapseSpaces(paragraphs[p + 1].front());
        if (next.size() <= longestSubtitle && !endsLikeSentence(next) && !isChapterHeading(next)) {
          title += ": " + next;
          ++p;
        }
      }
      blocks.push_back({1, title});
    }
    flushBody();
  }
  return blocks;
}

std::vector<Chapter> chaptersFromBlocks(const std::vector<Block>& blocks, const std::string& fallbackTitle,
                                        std::string* bookTitle) {
  const std::string defaultTitle = fallbackTitle.empty() ? "Untitled" : collapseSpaces(fallbackTitle);
  std::map<int, int> levelCounts;
  for (const Block& block : blocks) {
    if (block.headingLevel > 0) ++levelCounts[block.headingLevel];
  }
  std::optional<int> chapterLevel;
  for (const auto& [level, count] : levelCounts) {
    if (count >= 2) {
      chapterLevel = level;
      break;
    }
  }
  if (!chapterLevel && !levelCounts.empty()) chapterLevel = levelCounts.begin()->first;

  std::vector<Chapter> chapters;
  std::string prefaceTitle = defaultTitle;
  std::vector<std::string> preface;
  std::optional<std::string> title;
  std::vector<std::string> paragraphs;
  std::string pendingPrefix;  // titles of chapter headings that had no text
  auto flush = [&] {
    if (!title) return;
    std::string text = joinParagraphs(paragraphs);
    std::string name = title->empty() ? "Chapter " + std::to_string(chapters.size() + 1) : *title;
    if (text.empty()) {
      pendingPrefix = pendingPrefix.empty() ? name : pendingPrefix + ": " + name;
    } else {
      if (!pendingPrefix.empty()) name = pendingPrefix + ": " + name;
      pendingPrefix.clear();
      chapters.push_back({std::move(name), std::move(text)});
    }
    paragraphs.clear();
  };
  for (const Block& block : blocks) {
    if (chapterLevel && block.headingLevel == *chapterLevel) {
      flush();
      title = collapseSpaces(block.text);
    } else if (chapterLevel && block.headingLevel > 0 && block.headingLevel < *chapterLevel && !title) {
      prefaceTitle = collapseSpaces(block.text);
    } else {
      (title ? paragraphs : preface).push_back(block.text);
    }
  }
  flush();
  if (bookTitle) *bookTitle = prefaceTitle.empty() ? defaultTitle : prefaceTitle;
  if (std::string text = joinParagraphs(preface); !text.empty()) {
    chapters.insert(chapters.begin(), Chapter{prefaceTitle.empty() ? defaultTitle : prefaceTitle, std::move(text)});
  }
  return chapters;
}

std::vector<Chapter> chaptersFromPlainText(std::string_view text, const std::string& fallbackTitle,
                                           std::string* bookTitle) {
  std::vector<Block> blocks = blocksFromPlainText(text);
  // A short first line standing alone, with more text after it, is the
  // book's title rather than a chapter of its own.
  if (blocks.size() > 1 && blocks.front().headingLevel == 0 && blocks.front().text.size() <= longestSubtitle + 20 &&
      !endsLikeSentence(blocks.front().text)) {
    const std::string title = blocks.front().text;
    blocks.erase(blocks.begin());
    return chaptersFromBlocks(blocks, title, bookTitle);
  }
  return chaptersFromBlocks(blocks, fallbackTitle, bookTitle);
}

}  // namespace kestrune::app
