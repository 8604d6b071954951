#include "books/PlainTextStructure.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "books/TextCleanup.hpp"
#include "books/ContentsLists.hpp"

namespace kestrune::app {
namespace {

constexpr std::size_t fewestEntries = 3;
constexpr std::size_t fewestSections = 3;
constexpr std::size_t fewestRunningHeads = 3;
/// A section title is at most this long, and indented at most this much.
constexpr std::size_t longestSectionTitle = 70;
constexpr std::size_t deepestIndent = 3;
/// Words after an entry's label that identify it.
constexpr std::size_t keyWords = 3;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || isUpper(c) || static_cast<unsigned char>(c) >= 0x80; }

std::string_view trimmed(std::string_view line) {
  const auto first = line.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = line.find_last_not_of(" \t");
  return line.substr(first, last - first + 1);
}

std::size_t indentOf(std::string_view line) { return std::min(line.find_first_not_of(" \t"), line.size()); }

/// "1", "1.5", "1.5." at the start of `text`: its length and how many
/// numbers it has (0 when there is none).
std::pair<std::size_t, int> sectionNumber(std::string_view text) {
  std::size_t i = 0;
  int parts = 0;
  while (i < text.size() && isDigit(text[i])) {
    const std::size_t start = i;
    while (i < text.size() && isDigit(text[i]) && i - start < 4) ++i;
    if (i < text.size() && isDigit(text[i])) return {0, 0};
    ++parts;
    if (i < text.size() && text[i] == '.') ++i;
    else break;
  }
  return {i, parts};
}

/// The length of an entry's label at the start of `text` (already without
/// its indent) up to the title's first letter, or 0: an optional word
/// ("Chapter", "Appendix", "ADVENTURE"), then a section number, a Roman
/// numeral with a dot or a capital letter with a dot.
std::size_t entryLabelLength(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && i < 12 && isLetter(text[i]) && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  if (i > 1 && i < text.size() && text[i] == ' ' && isUpper(text[0])) {
    ++i;
  } else {
    i = 0;
  }
  const std::string_view rest = text.substr(i);
  std::size_t label = sectionNumber(rest).first;
  if (label == 0) {
    std::size_t roman = 0;
    while (roman < rest.size() && roman < 8 && std::string_view("IVXLC").find(rest[roman]) != std::string_view::npos) {
      ++roman;
    }
    if (roman > 0 && roman < rest.size() && rest[roman] == '.') label = roman + 1;
    if (label == 0 && rest.size() > 1 && isUpper(rest[0]) && rest[1] == '.') label = 2;
  }
  if (label == 0) return 0;
  std::size_t end = i + label;
  if (end >= text.size() || (text[end] != ' ' && text[end] != '\t')) return 0;
  while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) ++end;
  return end < text.size() && isLetter(text[end]) ? end : 0;
}

/// What identifies an entry: the first few words of its title, after the
/// label, lower-cased ("1.5. What is the difference" and "Chapter 1.5. WHAT
/// IS THE difference" → "what is the"); "" for a line that is no entry.
std::string entryKey(std::string_view line) {
  const std::string collapsed = collapseSpaces(line);  // no-break spaces too ("1.1.\u00A0What")
  const std::string_view text = collapsed;
  const std::size_t label = entryLabelLength(text);
  if (label == 0) return {};
  const std::string title = asciiLower(collapseSpaces(text.substr(label)));
  std::size_t words = 0;
  std::size_t end = 0;
  while (end < title.size() && words < keyWords) {
    end = std::min(title.find(' ', end + 1), title.size());
    ++words;
  }
  return title.substr(0, end);
}

/// A line that is only a page number in dashes: "-2-", "- 12 -".
bool isDashedPageNumber(std::string_view line) {
  const std::string text = collapseSpaces(line);
  if (text.size() < 3 || text.front() != '-' || text.back() != '-') return false;
  const std::string_view inner = trimmed(std::string_view(text).substr(1, text.size() - 2));
  return !inner.empty() && std::all_of(inner.begin(), inner.end(), isDigit);
}

/// The words of a running head set apart from its page number by wide space
/// ("USING GROFF AND -ME            12"), or "" for other lines.
std::string runningHeadWords(std::string_view line) {
  const std::string_view text = trimmed(line);
  std::size_t digits = 0;
  while (digits < text.size() && isDigit(text[text.size() - 1 - digits])) ++digits;
  std::string_view words;
  if (digits > 0 && digits < text.size()) {
    words = text.substr(0, text.size() - digits);
  } else {
    digits = 0;
    while (digits < text.size() && isDigit(text[digits])) ++digits;
    if (digits == 0 || digits == text.size()) return {};
    words = text.substr(digits);
  }
  const std::string_view kept = trimmed(words);
  if (words.size() < kept.size() + 3 || kept.empty()) return {};  // no wide space between
  if (!std::any_of(kept.begin(), kept.end(), isLetter)) return {};
  return collapseSpaces(kept);
}

bool endsAsSentence(std::string_view text) {
  return text.ends_with('.') || text.ends_with(',') || text.ends_with(';') || text.ends_with(':') ||
         text.ends_with('?') || text.ends_with('!');
}

/// The level of a numbered section heading line ("2.1.  Paragraphs" → 2),
/// with its top-level number, or 0.
std::pair<int, int> sectionHeading(std::string_view line) {
  if (indentOf(line) > deepestIndent) return {0, 0};
  const std::string collapsed = collapseSpaces(line);  // no-break spaces too
  const std::string_view text = collapsed;
  const auto [length, parts] = sectionNumber(text);
  if (parts == 0 || length >= text.size() || (text[length] != ' ' && text[length] != '\t')) return {0, 0};
  const std::string_view title = trimmed(text.substr(length));
  if (title.empty() || !isUpper(title[0]) || title.size() > longestSectionTitle || endsAsSentence(title)) return {0, 0};
  int top = 0;
  for (std::size_t i = 0; i < text.size() && isDigit(text[i]); ++i) top = top * 10 + (text[i] - '0');
  return {parts, top};
}

/// Whether line `l` of `lines` is underlined as a heading ("1 The Harbour"
/// over "*************"): a heading, never an entry.
bool isUnderlined(const TextParagraph& lines, std::size_t l) {
  if (l + 1 >= lines.size()) return false;
  const std::string_view rule = trimmed(lines[l + 1]);
  return rule.size() >= 3 && rule.find_first_not_of(rule[0]) == std::string_view::npos &&
         std::string_view("*=-~^#+").find(rule[0]) != std::string_view::npos;
}

void markContentsLists(const std::vector<TextParagraph>& paragraphs, std::vector<std::vector<bool>>& skip) {
  // The last line (counted through the text) that begins with each key.
  std::unordered_map<std::string, std::size_t> lastLine;
  std::size_t at = 0;
  for (const TextParagraph& lines : paragraphs) {
    for (std::string_view line : lines) {
      if (std::string key = entryKey(line); !key.empty()) lastLine[std::move(key)] = at;
      ++at;
    }
  }
  at = 0;
  for (std::size_t p = 0; p < paragraphs.size(); ++p) {
    const TextParagraph& lines = paragraphs[p];
    const std::size_t first = at;
    at += lines.size();
    // Runs of entries, with the wrapped lines of their titles (indented at
    // least as far as the entry).
    for (std::size_t l = 0; l < lines.size();) {
      const auto isEntry = [&](std::size_t k) { return !entryKey(lines[k]).empty() && !isUnderlined(lines, k); };
      if (!isEntry(l)) {
        ++l;
        continue;
      }
      std::size_t end = l;
      std::size_t entries = 0;
      std::size_t listedAgain = 0;
      std::size_t indent = indentOf(lines[l]);
      while (end < lines.size()) {
        if (isEntry(end)) {
          ++entries;
          indent = indentOf(lines[end]);
          const auto last = lastLine.find(entryKey(lines[end]));
          if (last != lastLine.end() && last->second > first + end) ++listedAgain;
        } else if (indentOf(lines[end]) < indent || isUnderlined(lines, end)) {
          break;
        }
        ++end;
      }
      if (entries >= fewestEntries && listedAgain * 2 >= entries) {
        for (std::size_t k = l; k < end; ++k) skip[p][k] = true;
        if (l > 0 && isContentsLabel(trimmed(lines[l - 1]))) skip[p][l - 1] = true;
        if (l == 0 && p > 0 && paragraphs[p - 1].size() == 1 && isContentsLabel(trimmed(paragraphs[p - 1].front()))) {
          skip[p - 1][0] = true;
        }
      }
      l = std::max(end, l + 1);
    }
  }
}

/// Info text's navigation: a node's header line ("File: sed.info,  Node:
/// Top,  Next: …") and its menus ("* Menu:" and the "* Name::" entries under
/// it, to the paragraph's end).
void markInfoNavigation(const std::vector<TextParagraph>& paragraphs, std::vector<std::vector<bool>>& skip) {
  for (std::size_t p = 0; p < paragraphs.size(); ++p) {
    const TextParagraph& lines = paragraphs[p];
    bool menu = false;
    for (std::size_t l = 0; l < lines.size(); ++l) {
      const std::string_view line = trimmed(lines[l]);
      if (line.starts_with("File: ") && line.find(",  Node: ") != std::string_view::npos) skip[p][l] = true;
      menu = menu || line == "* Menu:";
      if (menu) skip[p][l] = true;
    }
  }
}

void markPageFurniture(const std::vector<TextParagraph>& paragraphs, std::vector<std::vector<bool>>& skip) {
  std::unordered_map<std::string, std::size_t> heads;
  for (const TextParagraph& paragraph : paragraphs) {
    if (paragraph.size() != 1) continue;
    if (std::string words = runningHeadWords(paragraph.front()); !words.empty()) ++heads[std::move(words)];
  }
  for (std::size_t p = 0; p < paragraphs.size(); ++p) {
    if (paragraphs[p].size() != 1) continue;
    const std::string_view line = paragraphs[p].front();
    if (isDashedPageNumber(line)) skip[p][0] = true;
    if (const std::string words = runningHeadWords(line); !words.empty() && heads[words] >= fewestRunningHeads) {
      skip[p][0] = true;
    }
  }
}

void markSections(const std::vector<TextParagraph>& paragraphs, const std::vector<std::vector<bool>>& skip,
                  std::vector<int>& level) {
  std::vector<std::pair<int, int>> found(paragraphs.size(), {0, 0});
  for (std::size_t p = 0; p < paragraphs.size(); ++p) {
    if (paragraphs[p].size() == 1 && !skip[p][0]) found[p] = sectionHeading(paragraphs[p].front());
  }
  // Top-level sections in sequence, each with something other than another
  // top-level one after it (a numbered list of one-line items is no
  // sequence of sections).
  int expected = 1;
  std::size_t sections = 0;
  for (std::size_t p = 0; p < paragraphs.size(); ++p) {
    if (found[p].first != 1 || found[p].second != expected) continue;
    if (p + 1 < paragraphs.size() && found[p + 1].first == 1) continue;
    level[p] = 1;
    ++expected;
    ++sections;
  }
  if (sections < fewestSections) {
    std::fill(level.begin(), level.end(), 0);
    return;
  }
  int current = 0;
  for (std::size_t p = 0; p < paragraphs.size(); ++p) {
    if (level[p] == 1) current = found[p].second;
    else if (found[p].first > 1 && found[p].second == current) level[p] = found[p].first;
  }
}

}  // namespace

PlainTextStructure analysePlainText(const std::vector<TextParagraph>& paragraphs) {
  PlainTextStructure structure;
  for (const TextParagraph& lines : paragraphs) structure.skip.emplace_back(lines.size(), false);
  structure.sectionLevel.assign(paragraphs.size(), 0);
  markContentsLists(paragraphs, structure.skip);
  markPageFurniture(paragraphs, structure.skip);
  markInfoNavigation(paragraphs, structure.skip);
  markSections(paragraphs, structure.skip, structure.sectionLevel);
  return structure;
}

std::string removeOverstrikes(std::string_view text) {
  if (text.find('\b') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c != '\b') {
      out.push_back(c);
      continue;
    }
    // Take back the last character, all bytes of it, but never a line end.
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
    if (!out.empty() && out.back() != '\n') out.pop_back();
  }
  return out;
}

}  // namespace kestrune::app
