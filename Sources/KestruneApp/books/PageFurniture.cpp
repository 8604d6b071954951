#include "books/PageFurniture.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <tuple>

#include "books/TextCleanup.hpp"

namespace kestrune::app {
namespace {

/// Lines whose tops differ by less than this (points) stand in one row.
constexpr double sameRow = 3;
/// Furniture lines at one place differ in height by less than this (points).
constexpr double samePlace = 2.5;
/// Furniture is set apart from the body by a gap of at least this many
/// body font sizes (headers and footers sit 2 to 4 sizes away; lines of
/// text follow each other at a fraction of one).
constexpr double edgeGap = 1.0;
/// Furniture is never printed much larger than the body text.
constexpr double largestFurniture = 1.3;
/// Edge rows examined at each end of a page.
constexpr std::size_t edgeRows = 3;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::vector<std::string_view> splitWords(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find(' ', start), text.size());
    if (end > start) words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

/// A well-formed Roman numeral in lower case ("xii", "iv"), as page labels
/// of front matter are printed.
bool isRomanNumeral(std::string_view word) {
  if (word.empty() || word.size() > 8) return false;
  static constexpr std::string_view digits = "mdclxvi";
  static constexpr int values[] = {1000, 500, 100, 50, 10, 5, 1};
  int total = 0;
  int previous = 0;
  for (auto it = word.rbegin(); it != word.rend(); ++it) {
    const std::size_t at = digits.find(*it);
    if (at == std::string_view::npos) return false;
    const int value = values[at];
    total += value < previous ? -value : value;
    previous = std::max(previous, value);
  }
  // Only the canonical spelling of its value counts ("iiii" and "ic" do not).
  static constexpr std::pair<int, std::string_view> parts[] = {
      {1000, "m"}, {900, "cm"}, {500, "d"}, {400, "cd"}, {100, "c"}, {90, "xc"}, {50, "l"},
      {40, "xl"},  {10, "x"},   {9, "ix"},  {5, "v"},    {4, "iv"},  {1, "i"}};
  std::string canonical;
  for (const auto& [value, spelling] : parts) {
    while (total >= value) {
      canonical += spelling;
      total -= value;
    }
  }
  return canonical == word;
}

/// A gap of at least `edgeGap` body sizes between two rows.
bool apart(double upperBottom, double lowerTop, double bodySize) {
  return lowerTop - upperBottom >= edgeGap * bodySize;
}

enum class Edge { top, bottom };

/// An edge line of a page, with the key it is compared by.
struct EdgeLine {
  PdfLine* line;
  Edge edge;
  std::string key;
};

/// Where the body text of a page starts and ends (the rows between its edges).
struct BodyExtent {
  double top;
  double bottom;
};

/// The edge lines of one page: the rows before the first wide gap from
/// the top, and those after the last wide gap at the bottom, each at most
/// `edgeRows` rows deep. Returns the extent of the rows between them.
std::optional<BodyExtent> collectEdgeLines(PdfPage& page, double bodySize, std::vector<EdgeLine>& out) {
  std::vector<PdfLine*> lines;
  for (PdfLine& line : page.lines) lines.push_back(&line);
  if (lines.empty()) return std::nullopt;
  std::stable_sort(lines.begin(), lines.end(), [](const PdfLine* a, const PdfLine* b) { return a->top < b->top; });
  // Rows: lines standing side by side.
  std::vector<std::vector<PdfLine*>> rows;
  for (PdfLine* line : lines) {
    if (rows.empty() || line->top - rows.back().front()->top >= sameRow) rows.emplace_back();
    rows.back().push_back(line);
  }
  auto bottomOf = [](const std::vector<PdfLine*>& row) {
    double bottom = 0;
    for (const PdfLine* line : row) bottom = std::max(bottom, line->bottom);
    return bottom;
  };
  auto add = [&](const std::vector<PdfLine*>& row, Edge edge) {
    for (PdfLine* line : row) out.push_back({line, edge, furnitureKey(line->text)});
  };
  if (rows.size() == 1) {
    const PdfLine& only = *rows.front().front();
    add(rows.front(), only.top < page.height / 2 ? Edge::top : Edge::bottom);
    return std::nullopt;
  }
  std::size_t bodyFirst = 0;  // rows before it are the top edge
  for (std::size_t r = 0; r + 1 < rows.size() && r < edgeRows; ++r) {
    if (apart(bottomOf(rows[r]), rows[r + 1].front()->top, bodySize)) {
      bodyFirst = r + 1;
      break;
    }
  }
  std::size_t bodyEnd = rows.size();  // rows from it on are the bottom edge
  for (std::size_t r = rows.size() - 1; r >= std::max<std::size_t>(bodyFirst, 1) && rows.size() - r <= edgeRows; --r) {
    if (apart(bottomOf(rows[r - 1]), rows[r].front()->top, bodySize)) {
      bodyEnd = r;
      break;
    }
  }
  for (std::size_t r = 0; r < bodyFirst; ++r) add(rows[r], Edge::top);
  for (std::size_t r = bodyEnd; r < rows.size(); ++r) add(rows[r], Edge::bottom);
  if (bodyFirst >= bodyEnd) return std::nullopt;
  return BodyExtent{rows[bodyFirst].front()->top, bottomOf(rows[bodyEnd - 1])};
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

/// Whether the pages a running line appears on come in runs (every page or
/// every other page of a chapter): most of them have another within two
/// pages. A line that merely happens to open a few scattered pages does not.
bool inRuns(const std::vector<int>& pages) {
  std::size_t near = 0;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const bool before = i > 0 && pages[i] - pages[i - 1] <= 2;
    const bool after = i + 1 < pages.size() && pages[i + 1] - pages[i] <= 2;
    if (before || after) ++near;
  }
  return near * 10 >= pages.size() * 6;
}

/// Notes that a table or listing goes on across the page break, as
/// typesetters print them: "(continues on next page)", "Continued from
/// previous page".
bool isContinuationNote(std::string_view text) {
  std::string key;
  for (char c : asciiLower(text)) {
    if ((c >= 'a' && c <= 'z') || c == ' ') key += c;
  }
  key = collapseSpaces(key);
  static constexpr std::string_view notes[] = {"continues on next page", "continued on next page",
                                               "continued from previous page", "continued on the next page",
                                               "continued from the previous page"};
  return std::find(std::begin(notes), std::end(notes), key) != std::end(notes);
}

/// A place where furniture was found: an edge and a height range.
struct Zone {
  Edge edge;
  double from;
  double to;
};

}  // namespace

std::string furnitureKey(std::string_view text) {
  const std::string lower = asciiLower(collapseSpaces(text));
  std::vector<std::string_view> words = splitWords(lower);
  std::string key;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string_view word = words[i];
    if ((i == 0 || i + 1 == words.size()) && isRomanNumeral(word)) word = "#";
    if (!key.empty()) key += ' ';
    for (std::size_t c = 0; c < word.size(); ++c) {
      if (isDigit(word[c])) {
        if (c == 0 || !isDigit(word[c - 1])) key += '#';
      } else {
        key += word[c];
      }
    }
  }
  return key;
}

bool isPageNumberLine(std::string_view text) {
  const std::string key = furnitureKey(text);
  int numbers = 0;
  for (std::string_view word : splitWords(key)) {
    // Numbers may be wrapped in dashes or brackets: "- 4 -", "[4]", "(4)".
    while (!word.empty() && std::string_view("-([|").find(word.front()) != std::string_view::npos) {
      word.remove_prefix(1);
    }
    while (!word.empty() && std::string_view("-)]|.").find(word.back()) != std::string_view::npos) {
      word.remove_suffix(1);
    }
    if (word == "#") {
      ++numbers;
    } else if (word.starts_with("\xE2\x80") && word.size() == 3) {
      continue;  // an en or em dash standing alone
    } else if (!word.empty() && word != "page" && word != "of" && word != "/" && word != "p.") {
      return false;
    }
  }
  return numbers >= 1 && numbers <= 2;
}

double bodyFontSize(const std::vector<PdfPage>& pages) {
  std::map<double, std::size_t> charsBySize;
  for (const PdfPage& page : pages) {
    for (const PdfLine& line : page.lines) charsBySize[line.fontSize] += line.text.size();
  }
  if (charsBySize.empty()) return 10;
  return std::max_element(charsBySize.begin(), charsBySize.end(),
                          [](const auto& a, const auto& b) { return a.second < b.second; })
      ->first;
}

void markPageFurniture(std::vector<PdfPage>& pages, double bodySize) {
  std::vector<EdgeLine> edges;
  std::vector<double> bodyTops;
  std::vector<double> bodyBottoms;
  for (PdfPage& page : pages) {
    if (auto extent = collectEdgeLines(page, bodySize, edges)) {
      bodyTops.push_back(extent->top);
      bodyBottoms.push_back(extent->bottom);
    }
  }
  std::erase_if(edges, [&](const EdgeLine& e) { return e.line->fontSize > largestFurniture * bodySize; });
  // Furniture stands outside the text block of a typical page; a line that
  // repeats at the block's very top (a table's header row) is body text.
  const double blockTop = median(bodyTops);
  const double blockBottom = median(bodyBottoms);

  // Lines of one kind at one edge: page numbers all alike, other lines by
  // their masked text. Each group splits into places by height.
  std::map<std::pair<Edge, std::string>, std::vector<const EdgeLine*>> groups;
  for (const EdgeLine& e : edges) {
    groups[{e.edge, isPageNumberLine(e.line->text) ? std::string("#page") : e.key}].push_back(&e);
  }
  std::vector<Zone> zones;
  for (auto& [kind, members] : groups) {
    std::sort(members.begin(), members.end(),
              [](const EdgeLine* a, const EdgeLine* b) { return a->line->top < b->line->top; });
    std::size_t first = 0;
    for (std::size_t i = 1; i <= members.size(); ++i) {
      if (i < members.size() && members[i]->line->top - members[i - 1]->line->top < samePlace) continue;
      std::vector<int> onPages;
      for (std::size_t m = first; m < i; ++m) onPages.push_back(members[m]->line->page);
      std::sort(onPages.begin(), onPages.end());
      onPages.erase(std::unique(onPages.begin(), onPages.end()), onPages.end());
      const Zone zone{kind.first, members[first]->line->top - samePlace, members[i - 1]->line->top + samePlace};
      const bool outside =
          zone.edge == Edge::top ? members[i - 1]->line->bottom <= blockTop : members[first]->line->top >= blockBottom;
      if (onPages.size() >= 3 && inRuns(onPages) && outside) zones.push_back(zone);
      first = i;
    }
  }
  // Overlapping places merge, so that each edge line is looked up among a
  // few places (a page is only so high), however many kinds were found.
  std::sort(zones.begin(), zones.end(),
            [](const Zone& a, const Zone& b) { return std::tie(a.edge, a.from) < std::tie(b.edge, b.from); });
  std::vector<Zone> merged;
  for (const Zone& zone : zones) {
    if (!merged.empty() && merged.back().edge == zone.edge && zone.from <= merged.back().to) {
      merged.back().to = std::max(merged.back().to, zone.to);
    } else {
      merged.push_back(zone);
    }
  }
  for (const EdgeLine& e : edges) {
    auto after = std::upper_bound(merged.begin(), merged.end(), std::pair{e.edge, e.line->top},
                                  [](const std::pair<Edge, double>& at, const Zone& z) {
                                    return std::tie(at.first, at.second) < std::tie(z.edge, z.from);
                                  });
    if (after == merged.begin()) continue;
    const Zone& zone = *std::prev(after);
    if (zone.edge == e.edge && e.line->top <= zone.to) e.line->role = LineRole::furniture;
  }
  for (PdfPage& page : pages) {
    for (PdfLine& line : page.lines) {
      if (isContinuationNote(line.text)) line.role = LineRole::furniture;
    }
  }
}

}  // namespace kestrune::app
