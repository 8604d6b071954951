// Paragraphs of a PDF rebuilt from its lines: where the layout leaves a
// line short, a gap, or a change of font, a paragraph ends; words
// hyphenated across lines are joined.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "books/PdfLayout.hpp"
#include "books/TextCleanup.hpp"

namespace kestrune::app {

/// What paragraph breaks are measured against, taken from the whole
/// document's text lines.
struct LayoutMeasures {
  double bodySize = 10;  // font size of the body text
  double lineGap = 2;    // usual gap between two lines of a paragraph
  /// Per page: the furthest right a line reaches, by where lines start
  /// (in bins of `leftBin` points).
  std::vector<std::map<int, double>> rightByLeft;

  /// The right edge of the text `line` stands in: the furthest any line
  /// starting near it reaches (the column's, on a page of two columns).
  double rightEdge(const PdfLine& line) const;
};

LayoutMeasures measureLayout(const std::vector<PdfPage>& pages, double bodySize);

/// One rebuilt paragraph and the lines it came from.
struct PdfParagraph {
  std::string text;
  const PdfLine* first = nullptr;
  const PdfLine* last = nullptr;
  std::size_t lineCount = 0;
};

/// The paragraphs of `lines` (in reading order). A paragraph ends where the
/// next line goes back up the page, stands apart by more than the usual
/// gap, changes size or weight, or would have had room for its first word
/// on the line before (that line ended short). Parts of one visual line
/// that reading order split ("1.2.7" … "Links") are joined again.
std::vector<PdfParagraph> pdfParagraphs(const std::vector<const PdfLine*>& lines, const LayoutMeasures& measures);

}  // namespace kestrune::app
