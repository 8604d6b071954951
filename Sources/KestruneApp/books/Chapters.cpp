#include "books/Chapters.hpp"

#include "KestruneCommon/Utf8.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>

#include "books/ContentsLists.hpp"
#include "books/PlainTextStructure.hpp"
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

/// `line` without the underscores that mark it as italic ("_PART I._").
std::string withoutEmphasis(std::string line) {
  if (line.size() > 2 && line.front() == '_' && line.find('_', 1) >= line.size() - 2) {
    line.erase(line.begin());
    if (const auto end = line.rfind('_'); end != std::string::npos) line.erase(end, 1);
  }
  return line;
}

bool isOrdinalWord(std::string_view word) {
  static constexpr std::array<std::string_view, 12> ordinals = {
      "first", "second", "third", "fourth", "fifth", "sixth", "seventh", "eighth", "ninth", "tenth", "eleventh", "twelfth"};
  return std::find(ordinals.begin(), ordinals.end(), word) != ordinals.end();
}

std::vector<std::string> wordsOf(std::string_view text) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find(' ', start), text.size());
    if (end > start) words.push_back(asciiLower(text.substr(start, end - start)));
    start = end + 1;
  }
  return words;
}

/// A division named by an ordinal in capitals: "THE FIRST BOOK OF OPTICKS",
/// "SECOND BOOK", "VOLUME THE THIRD", "PART THE FIRST".
bool isOrdinalDivision(std::string_view line) {
  if (hasLowercase(line)) return false;
  const std::vector<std::string> words = wordsOf(line);
  if (words.size() > 6) return false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] != "book" && words[i] != "volume" && words[i] != "part") continue;
    if (i > 0 && isOrdinalWord(words[i - 1])) return true;
    if (i + 2 < words.size() && words[i + 1] == "the" && isOrdinalWord(words[i + 2])) return true;
  }
  return false;
}

/// One to three words in capitals and nothing else: a piece of a title set
/// over several lines.
bool isCapitalsWords(std::string_view text) {
  if (text.empty() || hasLowercase(text) || wordsOf(text).size() > 3) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'A' && c <= 'Z') || c == ' '; });
}

/// A title in capitals after a Roman or Arabic number, maybe named by a
/// word before it: "VII. THE BLUE CARBUNCLE", "3. INSTALLATION", "STAVE I.
/// MARLEY'S GHOST".
bool isNumberedCapitalsTitle(std::string_view line) {
  if (hasLowercase(line)) return false;
  if (const auto space = line.find(' '); space != std::string_view::npos && space < line.find(". ")) {
    const std::string_view rest = line.substr(space + 1);
    if (isNumberedCapitalsTitle(rest) && line.substr(0, space).find('.') == std::string_view::npos) return true;
  }
  const auto dot = line.find(". ");
  if (dot == std::string_view::npos || dot == 0 || dot > 6) return false;
  const std::string number = asciiLower(line.substr(0, dot));
  if (!isChapterNumber(number)) return false;
  const std::string_view title = line.substr(dot + 2);
  return std::count_if(title.begin(), title.end(), [](char c) { return c >= 'A' && c <= 'Z'; }) >= 3;
}

/// A line that is only a rule: three or more of one of = - * _ ~ # + ^,
/// maybe spaced ("* * *"), of box-drawing characters or long dashes
/// ("━━━", "———"), or a table's border ("+----+---+", "|---|:--|").
bool isRule(std::string_view line) {
  const std::string text = collapseSpaces(line);
  if (text.size() < 3) return false;
  static constexpr std::string_view marks = "=-*_~#+^";
  if (text.find_first_not_of(std::string(marks) + " ") == std::string::npos) {
    std::size_t count = 0;
    for (char c : text) count += c == text[0] ? 1 : 0;
    const bool oneMark = text.find_first_not_of(std::string(1, text[0]) + " ") == std::string::npos;
    if (oneMark && count >= 3) return true;
  }
  // Box-drawing lines and runs of dashes: "━━━━", "────", "———".
  std::size_t drawn = 0;
  bool onlyDrawn = true;
  for (std::size_t at = 0; at < text.size() && onlyDrawn;) {
    const DecodedScalar decoded = decodeUTF8(std::string_view(text).substr(at));
    const char32_t c = decoded.scalar;
    if (decoded.valid && ((c >= 0x2500 && c <= 0x257F) || c == 0x2014 || c == 0x2015)) {
      ++drawn;
    } else if (c != ' ') {
      onlyDrawn = false;
    }
    at += std::max<std::size_t>(decoded.length, 1);
  }
  if (onlyDrawn && drawn >= 3) return true;
  // A border: only - = + | : and spaces, with a run of dashes or equals.
  return text.find_first_not_of("-=+|: ") == std::string::npos &&
         (text.find("---") != std::string::npos || text.find("===") != std::string::npos) &&
         text.find_first_of("+|") != std::string::npos;
}

std::size_t indentOf(std::string_view line) { return std::min(line.find_first_not_of(" \t"), line.size()); }

/// A paragraph's number standing alone on its line: "「12」".
bool isParagraphNumber(std::string_view line) {
  std::string text = collapseSpaces(line);
  if (text.starts_with("\xE3\x80\x8C") && text.ends_with("\xE3\x80\x8D") && text.size() > 6) {
    text = text.substr(3, text.size() - 6);
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return false;
}

/// Whether `rule` underlines `title` as setext and reST headings do: one
/// mark repeated, unspaced, at least about as long as the title's words,
/// neither of them indented as code or a table is.
bool underlines(std::string_view rule, std::string_view title) {
  if (indentOf(rule) > 3 || indentOf(title) > 3) return false;
  const std::string text = collapseSpaces(rule);
  const std::string heading = collapseSpaces(title);
  if (text.size() < 3 || heading.empty() || isRule(title)) return false;
  if (std::string_view("=-*~^#+").find(text[0]) == std::string_view::npos) return false;
  if (text.find_first_not_of(text[0]) != std::string::npos) return false;
  // The title counted in characters, not bytes.
  const std::size_t characters = codePointCount(heading);
  return text.size() * 4 >= characters * 3 && heading.size() <= 2 * longestHeading;
}

}  // namespace

bool isChapterHeading(std::string_view line, bool* numberOnly) {
  if (numberOnly) *numberOnly = false;
  const std::string trimmed = withoutEmphasis(collapseSpaces(line));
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
  if (first != "chapter" && first != "part" && first != "book" && first != "volume" && first != "appendix") {
    return isOrdinalDivision(trimmed) || isNumberedCapitalsTitle(trimmed);
  }
  const std::size_t numberLength = wordLength(afterFirst);
  const std::string_view number = afterFirst.substr(0, numberLength);
  // Appendices are lettered: "Appendix A".
  const bool letter = first == "appendix" && number.size() == 1 && number[0] >= 'a' && number[0] <= 'z';
  if (!letter && !isChapterNumber(number)) return false;
  const std::string_view rest = trimLeft(afterFirst.substr(numberLength));
  const bool bare = rest.empty() || rest == "." || rest == ":";
  if (numberOnly) *numberOnly = bare;
  return bare || startsWithSeparator(rest) || !hasLowercase(trimmed);
}

std::vector<Block> blocksFromPlainText(std::string_view text) {
  // Paragraphs are runs of lines that hold text.
  std::vector<TextParagraph> paragraphs;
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
  // Underlined headings take their level from their underline (and
  // overline), in the order the document first uses them.
  std::map<std::string, int> underlineLevels;
  auto flushBody = [&] {
    if (!body.empty()) blocks.push_back({0, body});
    body.clear();
  };
  const PlainTextStructure structure = analysePlainText(paragraphs);
  // Numbered sections of a text with labelled chapters ("Chapter 3") are
  // sections of those chapters (a preface's "1. Disclaimer"), a level below.
  std::size_t labelled = 0;
  for (const auto& lines : paragraphs) labelled += isChapterHeading(lines.front()) ? 1 : 0;
  const int sectionShift = labelled >= 2 ? 1 : 0;
  for (std::size_t p = 0; p < paragraphs.size(); ++p) {
    const auto& lines = paragraphs[p];
    if (structure.sectionLevel[p] > 0) {
      flushBody();
      blocks.push_back({structure.sectionLevel[p] + sectionShift, collapseSpaces(lines.front())});
      continue;
    }
    for (std::size_t l = 0; l < lines.size(); ++l) {
      if (structure.skip[p][l]) {
        flushBody();  // a contents list, a page number or running head
        continue;
      }
      if (isParagraphNumber(lines[l])) continue;
      if (isRule(lines[l])) {
        flushBody();  // a rule or a table's border separates, and is not read
        continue;
      }
      if (l + 1 < lines.size() && underlines(lines[l + 1], lines[l])) {
        flushBody();
        const bool overlined = l > 0 && collapseSpaces(lines[l - 1]) == collapseSpaces(lines[l + 1]);
        const std::string key = collapseSpaces(lines[l + 1]).substr(0, 1) + (overlined ? "o" : "");
        const int level = underlineLevels.emplace(key, static_cast<int>(underlineLevels.size()) + 1).first->second;
        blocks.push_back({level, withoutEmphasis(collapseSpaces(lines[l]))});
        ++l;  // the underline
        continue;
      }
      bool numberOnly = false;
      bool heading = isChapterHeading(lines[l], &numberOnly);
      // Inside a paragraph (PDF text has no blank lines) only a label or a
      // title-cased line counts: a wrapped line may well begin "Book 2. Then".
      if (heading && l > 0) {
        const std::string line = collapseSpaces(lines[l]);
        heading = (numberOnly || isTitleCase(line)) && !endsLikeSentence(line);
      }
      // A line with more deeply indented lines under it is an entry of a
      // contents list.
      if (heading && l + 1 < lines.size() && indentOf(lines[l + 1]) > indentOf(lines[l])) heading = false;
      if (!heading) {
        if (const std::string line = collapseSpaces(lines[l]); !line.empty()) appendLine(body, line);
        continue;
      }
      flushBody();
      std::string title = withoutEmphasis(collapseSpaces(lines[l]));
      while (title.ends_with('.') || title.ends_with(':')) title.pop_back();
      const bool lastLine = l + 1 == lines.size();
      if (numberOnly && lastLine && p + 1 < paragraphs.size() && paragraphs[p + 1].size() == 1) {
        const std::string next = withoutEmphasis(collapseSpaces(paragraphs[p + 1].front()));
        if (next.size() <= longestSubtitle && !endsLikeSentence(next) && !isChapterHeading(next)) {
          title += ": " + next;
          ++p;
        }
      }
      // A division's title set over several short lines in capitals ("THE",
      // "SECOND BOOK", "OF", "OPTICKS") is one title.
      if (isOrdinalDivision(title)) {
        if (!blocks.empty() && blocks.back().headingLevel == 0 && isCapitalsWords(blocks.back().text)) {
          title = blocks.back().text + " " + title;
          blocks.pop_back();
        }
        while (lastLine && p + 1 < paragraphs.size() && paragraphs[p + 1].size() == 1 &&
               isCapitalsWords(collapseSpaces(paragraphs[p + 1].front())) &&
               !isChapterHeading(paragraphs[p + 1].front())) {
          title += " " + collapseSpaces(paragraphs[++p].front());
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
    if (block.headingLevel > 0 && !isContentsLabel(block.text)) ++levelCounts[block.headingLevel];
  }
  std::optional<int> chapterLevel;
  for (const auto& [level, count] : levelCounts) {
    if (count >= 2) {
      chapterLevel = level;
      break;
    }
  }
  if (!chapterLevel && !levelCounts.empty()) chapterLevel = levelCounts.begin()->first;
  // A few headings above deeper ones are parts (or a title and parts): the
  // chapters are the deeper level, while there are fewer than four.
  const auto headingsDownTo = [&](int level) {
    int count = 0;
    for (const auto& [at, n] : levelCounts) count += at <= level ? n : 0;
    return count;
  };
  while (chapterLevel && headingsDownTo(*chapterLevel) < 4) {
    const auto deeper = std::find_if(levelCounts.upper_bound(*chapterLevel), levelCounts.end(),
                                     [](const auto& entry) { return entry.second >= 2; });
    if (deeper == levelCounts.end()) break;
    chapterLevel = deeper->first;
  }
  // A heading above the chapters that opens the text and is the only one of
  // its level is the book's title; other headings above them (parts) start
  // chapters too, and give their title to the next when they have no text.
  const Block* titleHeading = nullptr;
  for (const Block& block : blocks) {
    if (block.headingLevel == 0 || isContentsLabel(block.text)) continue;
    if (chapterLevel && block.headingLevel < *chapterLevel && levelCounts[block.headingLevel] == 1) {
      titleHeading = &block;
    }
    break;
  }

  std::vector<Chapter> chapters;
  std::string prefaceTitle = defaultTitle;
  std::vector<std::string> preface;
  std::optional<std::string> title;
  std::vector<std::string> paragraphs;
  std::string pendingPrefix;  // titles of chapter headings that had no text
  std::string openingTitle;   // a heading that opens the book alone: its title
  auto flush = [&] {
    if (!title) return;
    std::string text = joinParagraphs(paragraphs);
    std::string name = title->empty() ? "Chapter " + std::to_string(chapters.size() + 1) : *title;
    const bool opening = chapters.empty() && pendingPrefix.empty() && openingTitle.empty() && !hasText(joinParagraphs(preface));
    if (text.empty() && opening && !titleHeading && !isChapterHeading(name)) {
      // The book's name set as its first heading, with nothing under it
      // (or only a contents list): the title, not a part.
      openingTitle = name;
    } else if (text.empty()) {
      pendingPrefix = pendingPrefix.empty() ? name : pendingPrefix + ": " + name;
    } else {
      if (!pendingPrefix.empty()) name = pendingPrefix + ": " + name;
      pendingPrefix.clear();
      chapters.push_back({std::move(name), std::move(text)});
    }
    paragraphs.clear();
  };
  for (const Block& block : blocks) {
    if (block.headingLevel > 0 && isContentsLabel(block.text)) {
      continue;  // "Table of Contents" names no chapter; what follows goes on
    }
    if (&block == titleHeading) {
      prefaceTitle = withoutParagraphNumber(block.text);
    } else if (chapterLevel && block.headingLevel > 0 && block.headingLevel <= *chapterLevel) {
      flush();
      title = withoutParagraphNumber(block.text);
    } else {
      (title ? paragraphs : preface).push_back(block.text);
    }
  }
  flush();
  if (!openingTitle.empty() && !titleHeading) prefaceTitle = openingTitle;
  if (bookTitle) *bookTitle = prefaceTitle.empty() ? defaultTitle : prefaceTitle;
  if (std::string text = joinParagraphs(preface); !text.empty()) {
    chapters.insert(chapters.begin(), Chapter{prefaceTitle.empty() ? defaultTitle : prefaceTitle, std::move(text)});
  }
  return chapters;
}

std::string withoutParagraphNumber(std::string_view line) {
  std::string text = collapseSpaces(line);
  const auto open = text.rfind("\xE3\x80\x8C");  // 「
  if (open == std::string::npos || !text.ends_with("\xE3\x80\x8D")) return text;  // 」
  const std::string_view number = std::string_view(text).substr(open + 3, text.size() - open - 6);
  if (number.empty() || !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return text;
  }
  return collapseSpaces(std::string_view(text).substr(0, open));
}

std::string titlePageLine(const std::vector<Block>& blocks) {
  if (blocks.empty() || blocks.front().headingLevel != 0) return {};
  const std::string line = withoutParagraphNumber(blocks.front().text);
  if (line.empty() || line.size() > longestSubtitle + 20 || endsLikeSentence(line)) return {};
  const bool headings =
      std::any_of(blocks.begin(), blocks.end(), [](const Block& block) { return block.headingLevel > 0; });
  return headings ? line : std::string();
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
