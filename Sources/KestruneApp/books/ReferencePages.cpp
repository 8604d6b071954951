#include "books/ReferencePages.hpp"

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "books/TextCleanup.hpp"

namespace kestrune::app {
namespace {

/// A page is a reference page when at least this share of its text lines
/// are entries...
constexpr double entryShare = 0.5;
/// ...and at least this many.
constexpr std::size_t fewestEntries = 4;
/// Contents: this share of its entries have leaders, or of consecutive
/// entries have rising page numbers.
constexpr double leaderShare = 0.5;
constexpr double risingShare = 0.8;
/// Index: its entries are at most this share of the page's width (half
/// a column or less).
constexpr double shortEntry = 0.45;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80;
}

/// The value of a page number token ("12", "xii" → 0), or nothing.
std::optional<int> pageNumber(std::string_view token) {
  if (token.empty()) return std::nullopt;
  if (std::all_of(token.begin(), token.end(), isDigit)) {
    if (token.size() > 4) return std::nullopt;
    return std::stoi(std::string(token));
  }
  if (token.find_first_not_of("ivxlcdm") == std::string_view::npos && token.size() <= 6) return 0;
  return std::nullopt;
}

/// The page numbers of one token: "12", "12,", "61–63", "61-63", "61--63".
std::optional<std::vector<int>> pageNumbers(std::string_view token) {
  while (!token.empty() && token.back() == ',') token.remove_suffix(1);
  std::vector<int> numbers;
  for (std::string_view dash : {"\xE2\x80\x93", "--", "-"}) {
    if (const std::size_t at = token.find(dash); at != std::string_view::npos && at > 0) {
      auto from = pageNumber(token.substr(0, at));
      auto to = pageNumber(token.substr(at + dash.size()));
      if (!from || !to) return std::nullopt;
      return std::vector<int>{*from, *to};
    }
  }
  auto number = pageNumber(token);
  if (!number) return std::nullopt;
  return std::vector<int>{*number};
}

std::size_t median(std::vector<std::size_t> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

/// One visual line of a page: its lines left to right, as a contents
/// entry and its page number are, when reading order parts them.
struct Row {
  std::string text;
  double left;
  double right;
  std::vector<PdfLine*> lines;
};

std::vector<Row> textRows(PdfPage& page) {
  std::vector<PdfLine*> lines;
  for (PdfLine& line : page.lines) {
    if (line.role == LineRole::text) lines.push_back(&line);
  }
  std::stable_sort(lines.begin(), lines.end(), [](const PdfLine* a, const PdfLine* b) { return a->top < b->top; });
  std::vector<std::vector<PdfLine*>> groups;
  for (PdfLine* line : lines) {
    const double middle = (line->top + line->bottom) / 2;
    if (groups.empty() || middle > groups.back().front()->bottom || middle < groups.back().front()->top) {
      groups.emplace_back();
    }
    groups.back().push_back(line);
  }
  std::vector<Row> rows;
  for (auto& group : groups) {
    std::stable_sort(group.begin(), group.end(), [](const PdfLine* a, const PdfLine* b) { return a->left < b->left; });
    Row row{"", group.front()->left, group.front()->right, group};
    for (const PdfLine* line : group) {
      if (!row.text.empty()) row.text += ' ';
      row.text += line->text;
      row.right = std::max(row.right, line->right);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

/// Whether a row is the heading of a contents or index page.
bool isReferenceHeading(const Row& row) {
  static constexpr std::string_view headings[] = {"contents", "table of contents", "index", "list of figures",
                                                  "list of tables"};
  const std::string key = asciiLower(collapseSpaces(row.text));
  return std::find(std::begin(headings), std::end(headings), key) != std::end(headings);
}

bool isReferencePage(const std::vector<Row>& rows, double pageWidth) {
  std::size_t entries = 0;
  std::size_t leaders = 0;
  std::size_t pairs = 0;
  std::size_t rising = 0;
  std::optional<int> lastNumber;
  std::vector<std::size_t> widths;
  for (const Row& row : rows) {
    const std::vector<int> numbers = entryPageNumbers(row.text);
    if (numbers.empty()) continue;
    ++entries;
    if (hasDotLeader(row.text)) ++leaders;
    widths.push_back(static_cast<std::size_t>(row.right - row.left));
    if (numbers.back() > 0) {
      if (lastNumber) {
        ++pairs;
        if (numbers.back() >= *lastNumber) ++rising;
      }
      lastNumber = numbers.back();
    }
  }
  if (entries < entryShare * rows.size()) return false;
  // Under its own heading a short contents page counts ("Contents", then
  // three parts).
  const bool headed = std::any_of(rows.begin(), rows.end(), isReferenceHeading);
  if (entries < (headed ? 2 : fewestEntries)) return false;
  if (leaders >= leaderShare * entries) return true;
  if (pairs > 0 && rising >= risingShare * pairs) return true;
  return median(widths) <= shortEntry * pageWidth;
}

}  // namespace

std::vector<int> entryPageNumbers(std::string_view line) {
  while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
  std::vector<int> numbers;
  std::size_t end = line.size();
  while (end > 0) {
    const std::size_t space = line.rfind(' ', end - 1);
    const std::size_t start = space == std::string_view::npos ? 0 : space + 1;
    const std::string_view token = line.substr(start, end - start);
    // A leader may run into the number: "Storm.......3".
    const std::size_t dotted = token.rfind("..");
    const std::size_t ellipsis = token.rfind("\xE2\x80\xA6");
    const std::size_t dots = dotted == std::string_view::npos     ? ellipsis
                             : ellipsis == std::string_view::npos ? dotted
                                                                  : std::max(dotted, ellipsis);
    if (dots != std::string_view::npos) {
      const std::size_t after = token.find_first_not_of(".\xE2\x80\xA6", dots);
      auto found = after == std::string_view::npos ? std::nullopt : pageNumbers(token.substr(after));
      if (found) {
        numbers.insert(numbers.begin(), found->begin(), found->end());
        end = start + after;
      }
      break;
    }
    auto found = pageNumbers(token);
    if (!found) break;
    numbers.insert(numbers.begin(), found->begin(), found->end());
    end = start == 0 ? 0 : start - 1;
  }
  if (numbers.empty()) return {};
  // Index entries of symbols ("!= . . . 10") have a leader instead of letters.
  const std::string_view before = line.substr(0, end);
  if (!std::any_of(before.begin(), before.end(), isLetter) && !hasDotLeader(before)) return {};
  return numbers;
}

bool hasDotLeader(std::string_view line) {
  return line.find(". . .") != std::string_view::npos || line.find("....") != std::string_view::npos ||
         line.find("\xE2\x80\xA6") != std::string_view::npos;
}

void markOutlineContents(std::vector<PdfPage>& pages, const std::vector<OutlineEntry>& outline) {
  // Every entry's title, with the pages it points to.
  std::map<std::vector<std::string>, std::set<int>> titles;
  std::vector<const std::vector<OutlineEntry>*> levels{&outline};
  while (!levels.empty()) {
    const std::vector<OutlineEntry>* level = levels.back();
    levels.pop_back();
    for (const OutlineEntry& entry : *level) {
      titles[titleWords(entry.title)].insert(entry.page);
      levels.push_back(&entry.children);
    }
  }
  for (PdfPage& page : pages) {
    std::vector<Row> rows = textRows(page);
    std::size_t entries = 0;
    for (const Row& row : rows) {
      const auto found = titles.find(titleWords(row.text));
      if (found == titles.end() || row.lines.empty()) continue;
      const int here = row.lines.front()->page;
      if (std::any_of(found->second.begin(), found->second.end(), [&](int target) { return target != here; })) {
        ++entries;
      }
    }
    if (rows.size() < 3 || entries < entryShare * rows.size()) continue;
    for (const Row& row : rows) {
      for (PdfLine* line : row.lines) line->role = LineRole::reference;
    }
  }
}

namespace {

void markRow(const Row& row) {
  for (PdfLine* line : row.lines) line->role = LineRole::reference;
}

bool isLeaderEntry(const Row& row) { return hasDotLeader(row.text) && !entryPageNumbers(row.text).empty(); }

/// On a page that is not all contents (a title page with the contents under
/// it): runs of at least three entries with leaders, a title wrapped over
/// two lines inside them, and the contents heading right above them.
void markContentsRuns(std::vector<Row>& rows) {
  for (std::size_t i = 0; i < rows.size();) {
    if (!isLeaderEntry(rows[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    std::size_t entries = 0;
    while (end < rows.size() && (isLeaderEntry(rows[end]) || (end + 1 < rows.size() && isLeaderEntry(rows[end + 1])))) {
      entries += isLeaderEntry(rows[end]) ? 1 : 0;
      ++end;
    }
    if (entries >= 3) {
      for (std::size_t k = i; k < end; ++k) markRow(rows[k]);
      if (i > 0 && isReferenceHeading(rows[i - 1])) markRow(rows[i - 1]);
    }
    i = std::max(end, i + 1);
  }
}

}  // namespace

void markReferencePages(std::vector<PdfPage>& pages) {
  bool previousWasReference = false;
  for (PdfPage& page : pages) {
    std::vector<Row> rows = textRows(page);
    const bool reference = isReferencePage(rows, page.width);
    if (!reference) {
      // The last entries of a contents page may run over onto the top of
      // the next page, ahead of its text; there only entries with leaders
      // count ("Chapter 1" opening the next page ends in a number too).
      for (const Row& row : rows) {
        if (!previousWasReference || !isLeaderEntry(row)) break;
        markRow(row);
      }
      markContentsRuns(rows);
      previousWasReference = false;
      continue;
    }
    // Text above a contents heading on the same page is read, and so is
    // text after the last entry (a licence under the contents).
    auto from = std::find_if(rows.begin(), rows.end(), isReferenceHeading);
    if (from == rows.end()) from = rows.begin();
    auto to = rows.end();
    while (to != from && entryPageNumbers(std::prev(to)->text).empty()) --to;
    if (to == from) to = rows.end();
    std::for_each(from, to, markRow);
    previousWasReference = true;
  }
}

}  // namespace kestrune::app
