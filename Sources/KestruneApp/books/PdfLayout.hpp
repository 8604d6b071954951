// The lines of a PDF page as laid out: text with its place on the page and
// its font, in poppler's reading order. What the PDF reader's heuristics
// (page furniture, headings, paragraphs) work on.
#pragma once

#include <poppler.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::app {

/// What a line is to a listener: text to read, or something a reader skips.
enum class LineRole {
  text,
  furniture,  // running header or footer, page number
  reference,  // a line of a table of contents or an index page
};

/// One line of text on a page. Places are in points from the page's top
/// left corner; `top` < `bottom`.
struct PdfLine {
  int page = 0;
  double top = 0;
  double bottom = 0;
  double left = 0;
  double right = 0;
  double fontSize = 0;        // the size most of its characters have
  bool bold = false;          // most of its characters are in a bold face
  double firstWordWidth = 0;  // width of its first word, to tell whether it fitted on the line above
  LineRole role = LineRole::text;
  std::string text;  // words joined by single spaces
};

/// One page: its size and its lines in reading order.
struct PdfPage {
  double width = 0;
  double height = 0;
  double cropTop = 0;   // the top of the visible page in the page's own space
  bool upright = true;  // not turned a quarter: heights in the page's space map onto ours
  std::vector<PdfLine> lines;

  /// A height in the page's own space (from its bottom, as destinations
  /// give it) as points from the top, when the page is upright.
  std::optional<double> fromTop(double height) const;
};

/// The lines of `page` (number `index`, from 0) as poppler's text layout
/// found them, in its reading order.
PdfPage readPageLayout(PopplerPage* page, int index);

/// Whether a font's name reads as a bold face ("Times-Bold", "CMBX12",
/// "ABCDEF+LiberationSans-Bold", "NimbusRomNo9L-Medi").
bool isBoldFontName(std::string_view name);

}  // namespace kestrune::app
