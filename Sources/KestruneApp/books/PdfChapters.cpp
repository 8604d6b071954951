#include "books/PdfChapters.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <set>

#include "books/TextCleanup.hpp"

namespace kestrune::app {
namespace {

/// At most this many printed lines make a chapter's heading ("Chapter 3"
/// and a long title in large type).
constexpr std::size_t headingLines = 6;
/// A heading is at least this much larger than the body text...
constexpr double headingSize = 1.15;
/// ...or bold and at least this much larger.
constexpr double boldHeadingSize = 1.05;
/// A heading has at most this many lines (more in display type, this much
/// larger than the body) and characters.
constexpr std::size_t headingLineCount = 3;
constexpr std::size_t displayHeadingLineCount = 6;
constexpr double displaySize = 1.5;
constexpr std::size_t headingLength = 150;
/// A label and its title may stand this many font sizes apart.
constexpr double labelReach = 4;

bool isLabelWord(const std::string& word) {
  static const std::set<std::string> labels = {
      "chapter",  "appendix", "part",    "section",   "book",     "one",      "two",    "three",  "four",
      "five",     "six",      "seven",   "eight",     "nine",     "ten",      "eleven", "twelve", "thirteen",
      "fourteen", "fifteen",  "sixteen", "seventeen", "eighteen", "nineteen", "twenty", "thirty"};
  if (labels.contains(word)) return true;
  if (std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
  if (word.find_first_not_of("ivxlcdm") == std::string::npos) return true;
  return word.size() == 1;  // "Appendix A"
}

/// Index in `lines` of the first line at or after a start: on its page, the
/// first in reading order whose middle is below the start's height.
std::size_t startIndex(const std::vector<PdfPage>& pages, const std::vector<const PdfLine*>& lines,
                       const std::vector<std::size_t>& pageFirst, const ChapterStart& start) {
  const auto page = static_cast<std::size_t>(start.page);
  if (page + 1 >= pageFirst.size()) return lines.size();
  const std::optional<double> top = start.top ? pages[page].fromTop(*start.top) : std::nullopt;
  for (std::size_t i = pageFirst[page]; i < pageFirst[page + 1]; ++i) {
    // Destinations point at a heading's top or a little above it; the
    // boxes of lines in large type overlap the line above.
    if (!top || (lines[i]->top + lines[i]->bottom) / 2 > *top) return i;
  }
  return pageFirst[page + 1];
}

void appendParagraphs(const std::vector<const PdfLine*>& lines, const LayoutMeasures& measures,
                      std::vector<Block>& blocks) {
  for (PdfParagraph& paragraph : pdfParagraphs(lines, measures)) blocks.push_back({0, std::move(paragraph.text)});
}

/// How many of the first `lines` print the heading titled `title`.
std::size_t printedHeadingLines(const std::vector<const PdfLine*>& lines, std::string_view title) {
  std::size_t count = 0;
  while (count < lines.size() && count < headingLines && isHeadingOf(lines[count]->text, title)) ++count;
  return count;
}

bool isHeadingParagraph(const PdfParagraph& paragraph, double bodySize) {
  const PdfLine& line = *paragraph.first;
  const std::size_t most = line.fontSize >= displaySize * bodySize ? displayHeadingLineCount : headingLineCount;
  if (paragraph.lineCount > most || paragraph.text.size() > headingLength) return false;
  if (!std::any_of(paragraph.text.begin(), paragraph.text.end(),
                   [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); })) {
    return false;
  }
  return line.fontSize >= headingSize * bodySize || (line.bold && line.fontSize >= boldHeadingSize * bodySize);
}

/// A heading found by its font: its title, size and where it ends.
struct FontHeading {
  std::string title;
  double size;
  const PdfLine* last;
};

}  // namespace

void demoteFrontMatter(std::vector<Block>& blocks, int level) {
  auto labelled = [](const std::string& title) {
    std::size_t digits = 0;
    while (digits < title.size() && title[digits] >= '0' && title[digits] <= '9') ++digits;
    const bool numbered = digits > 0 && digits < title.size() && (title[digits] == '.' || title[digits] == ' ');
    return numbered || isChapterHeading(title);
  };
  std::size_t headings = 0;
  std::size_t labels = 0;
  for (const Block& block : blocks) {
    if (block.headingLevel != level) continue;
    ++headings;
    if (labelled(block.text)) ++labels;
  }
  if (labels < 2 || labels * 10 < headings * 6) return;
  for (Block& block : blocks) {
    if (block.headingLevel != level) continue;
    if (labelled(block.text)) break;
    ++block.headingLevel;
  }
}

bool isHeadingOf(std::string_view line, std::string_view title) {
  const std::vector<std::string> words = titleWords(line);
  if (words.empty()) return false;
  const std::vector<std::string> named = titleWords(title);
  const std::set<std::string> known(named.begin(), named.end());
  return std::all_of(words.begin(), words.end(),
                     [&](const std::string& word) { return known.contains(word) || isLabelWord(word); });
}

std::vector<Block> blocksAtStarts(const std::vector<PdfPage>& pages, const std::vector<ChapterStart>& starts,
                                  const LayoutMeasures& measures, std::string_view bookTitle) {
  std::vector<const PdfLine*> lines;
  std::vector<std::size_t> pageFirst;
  for (const PdfPage& page : pages) {
    pageFirst.push_back(lines.size());
    for (const PdfLine& line : page.lines) lines.push_back(&line);
  }
  pageFirst.push_back(lines.size());

  struct Placed {
    std::size_t index;
    const ChapterStart* start;
  };
  std::vector<Placed> placed;
  for (const ChapterStart& start : starts) placed.push_back({startIndex(pages, lines, pageFirst, start), &start});
  std::stable_sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) { return a.index < b.index; });

  std::vector<Block> blocks;
  auto textLines = [&](std::size_t from, std::size_t to) {
    std::vector<const PdfLine*> text;
    for (std::size_t i = from; i < to; ++i) {
      if (lines[i]->role == LineRole::text) text.push_back(lines[i]);
    }
    return text;
  };
  // A title page's title is the book's, said anyway.
  std::vector<const PdfLine*> front = textLines(0, placed.empty() ? lines.size() : placed.front().index);
  front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(printedHeadingLines(front, bookTitle)));
  appendParagraphs(front, measures, blocks);
  for (std::size_t s = 0; s < placed.size(); ++s) {
    const std::size_t from = placed[s].index;
    const std::size_t to = s + 1 < placed.size() ? placed[s + 1].index : lines.size();
    std::vector<const PdfLine*> text = textLines(from, to);
    const auto begin = lines.begin() + static_cast<std::ptrdiff_t>(from);
    const auto end = lines.begin() + static_cast<std::ptrdiff_t>(to);
    const bool hasReference =
        std::any_of(begin, end, [](const PdfLine* line) { return line->role == LineRole::reference; });
    const auto first = std::find_if(begin, end, [](const PdfLine* line) { return line->role != LineRole::furniture; });
    if (first != end && (*first)->role == LineRole::reference) {
      // The entry points at the contents or the index: no chapter; any
      // text after them goes on with the chapter before.
      appendParagraphs(text, measures, blocks);
      continue;
    }
    text.erase(text.begin(),
               text.begin() + static_cast<std::ptrdiff_t>(printedHeadingLines(text, placed[s].start->title)));
    if (text.empty() && hasReference) continue;  // a heading above contents or index pages
    blocks.push_back({1, placed[s].start->title});
    appendParagraphs(text, measures, blocks);
  }
  return blocks;
}

std::vector<Block> blocksFromFontHeadings(const std::vector<PdfPage>& pages, const LayoutMeasures& measures) {
  std::vector<const PdfLine*> lines;
  for (const PdfPage& page : pages) {
    for (const PdfLine& line : page.lines) {
      if (line.role == LineRole::text) lines.push_back(&line);
    }
  }
  std::vector<PdfParagraph> paragraphs = pdfParagraphs(lines, measures);

  // Headings, with wrapped ones and labels joined; body paragraphs as they are.
  struct Item {
    std::optional<FontHeading> heading;
    std::string text;
  };
  std::vector<Item> items;
  for (PdfParagraph& paragraph : paragraphs) {
    if (!isHeadingParagraph(paragraph, measures.bodySize)) {
      items.push_back({std::nullopt, std::move(paragraph.text)});
      continue;
    }
    const PdfLine& first = *paragraph.first;
    if (!items.empty() && items.back().heading) {
      FontHeading& before = *items.back().heading;
      const bool samePage = before.last->page == first.page;
      const double gap = first.top - before.last->bottom;
      bool numberOnly = false;
      const bool label = isChapterHeading(before.title, &numberOnly) && numberOnly;
      const bool wrapped =
          samePage && gap >= 0 && gap <= 0.6 * first.fontSize && std::abs(before.size - first.fontSize) < 0.5;
      if (wrapped || (label && samePage && gap >= 0 && gap <= labelReach * first.fontSize)) {
        before.title += label ? ": " : " ";
        before.title += paragraph.text;
        before.size = std::max(before.size, first.fontSize);
        before.last = paragraph.last;
        continue;
      }
    }
    items.push_back({FontHeading{collapseSpaces(paragraph.text), first.fontSize, paragraph.last}, {}});
  }

  // Larger headings are higher levels.
  std::set<double, std::greater<>> sizes;
  for (const Item& item : items) {
    if (item.heading) sizes.insert(std::round(item.heading->size * 2) / 2);
  }
  std::map<double, int> levels;
  for (double size : sizes) levels[size] = static_cast<int>(levels.size()) + 1;
  std::vector<Block> blocks;
  for (Item& item : items) {
    if (item.heading) {
      blocks.push_back({levels[std::round(item.heading->size * 2) / 2], std::move(item.heading->title)});
    } else {
      blocks.push_back({0, std::move(item.text)});
    }
  }
  return blocks;
}

}  // namespace kestrune::app
