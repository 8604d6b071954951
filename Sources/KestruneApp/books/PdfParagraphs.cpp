#include "books/PdfParagraphs.hpp"

#include <algorithm>
#include <cmath>
#include <map>

namespace kestrune::app {
namespace {

/// Lines whose tops differ by less than this share of their height stand
/// on one visual line.
constexpr double sameRowShare = 0.3;
/// ...and stand less than this many font sizes apart.
constexpr double rowGap = 3;
/// A gap this much wider than the usual one (at least `extraGapPoints`, or
/// this share of the font size) parts paragraphs.
constexpr double extraGapShare = 0.2;
constexpr double extraGapPoints = 1.5;
/// Sizes differing by more than this share are different fonts.
constexpr double sizeChange = 0.12;
/// Lines are grouped by where they start in bins this wide (points); lines
/// starting within `columnReach` bins of each other share a right edge
/// (indented paragraphs, lists and code in one column do; the columns of a
/// page of two do not).
constexpr double leftBin = 10;
constexpr int columnReach = 4;

int binOf(double left) { return static_cast<int>(std::floor(left / leftBin)); }

bool similarSize(double a, double b) { return std::abs(a - b) <= sizeChange * std::max(a, b); }

/// Whether `b` goes on the visual line of `a` (reading order parted them):
/// beside it to the right, in the same type, nearer than the gap between
/// two columns.
bool sameRow(const PdfLine& a, const PdfLine& b) {
  return a.page == b.page && std::abs(a.top - b.top) < sameRowShare * (a.bottom - a.top) && b.left >= a.right - 1 &&
         b.left - a.right < rowGap * a.fontSize && similarSize(a.fontSize, b.fontSize);
}

bool breaksParagraph(const PdfLine& a, const PdfLine& b, const LayoutMeasures& measures) {
  const double size = std::max(a.fontSize, b.fontSize);
  if (!similarSize(a.fontSize, b.fontSize) || a.bold != b.bold) return true;
  if (a.page == b.page) {
    // Up the page: the top of the next column goes on, another block does not.
    if (b.top < a.top) return b.left < a.right || measures.rightEdge(a) - a.right > b.firstWordWidth + 0.5 * b.fontSize;
    if (b.top - a.bottom > measures.lineGap + std::max(extraGapPoints, extraGapShare * size)) return true;
  } else if (b.page != a.page + 1) {
    return true;
  }
  // A line ends short of the text's right edge, with room for the next
  // line's first word: the paragraph ended there.
  return measures.rightEdge(a) - a.right > b.firstWordWidth + 0.5 * b.fontSize;
}

}  // namespace

double LayoutMeasures::rightEdge(const PdfLine& line) const {
  double right = line.right;
  const auto page = static_cast<std::size_t>(line.page);
  if (page >= rightByLeft.size()) return right;
  const std::map<int, double>& rights = rightByLeft[page];
  const int bin = binOf(line.left);
  for (auto it = rights.lower_bound(bin - columnReach); it != rights.end() && it->first <= bin + columnReach; ++it) {
    right = std::max(right, it->second);
  }
  return right;
}

LayoutMeasures measureLayout(const std::vector<PdfPage>& pages, double bodySize) {
  LayoutMeasures measures;
  measures.bodySize = bodySize;
  std::map<double, std::size_t> gaps;  // in half points
  for (const PdfPage& page : pages) {
    std::map<int, double>& rights = measures.rightByLeft.emplace_back();
    const PdfLine* previous = nullptr;
    for (const PdfLine& line : page.lines) {
      if (line.role != LineRole::text) continue;
      double& right = rights[binOf(line.left)];
      right = std::max(right, line.right);
      if (previous && line.top > previous->bottom - 1 && similarSize(line.fontSize, bodySize) &&
          similarSize(previous->fontSize, bodySize)) {
        const double gap = std::round((line.top - previous->bottom) * 2) / 2;
        if (gap < 2 * bodySize) ++gaps[gap];
      }
      previous = &line;
    }
  }
  if (!gaps.empty()) {
    measures.lineGap = std::max_element(gaps.begin(), gaps.end(), [](const auto& a, const auto& b) {
                         return a.second < b.second;
                       })->first;
  } else {
    measures.lineGap = 0.2 * bodySize;
  }
  return measures;
}

std::vector<PdfParagraph> pdfParagraphs(const std::vector<const PdfLine*>& lines, const LayoutMeasures& measures) {
  std::vector<PdfParagraph> paragraphs;
  PdfLine row;  // the visual line so far: its place and look, not its text
  bool haveRow = false;
  for (const PdfLine* line : lines) {
    if (haveRow && sameRow(row, *line)) {
      paragraphs.back().text += ' ';
      paragraphs.back().text += line->text;
      row.right = std::max(row.right, line->right);
      row.bottom = std::max(row.bottom, line->bottom);
      continue;
    }
    // A word broken at the line's end goes on on the next line, whatever
    // the layout says (a table cell's narrow column).
    const bool continues = haveRow && row.page + 1 >= line->page && brokenWord(paragraphs.back().text, line->text);
    if (!haveRow || (!continues && breaksParagraph(row, *line, measures))) {
      paragraphs.push_back({line->text, line, line, 1});
    } else {
      appendLine(paragraphs.back().text, line->text);
      paragraphs.back().last = line;
      ++paragraphs.back().lineCount;
    }
    row.page = line->page;
    row.top = line->top;
    row.bottom = line->bottom;
    row.left = line->left;
    row.right = line->right;
    row.fontSize = line->fontSize;
    row.bold = line->bold;
    row.firstWordWidth = line->firstWordWidth;
    haveRow = true;
  }
  return paragraphs;
}

}  // namespace kestrune::app
