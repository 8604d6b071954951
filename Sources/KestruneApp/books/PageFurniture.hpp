// Page furniture of a PDF: running headers and footers and page numbers,
// printed on every page and never meant to be read aloud.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "books/PdfLayout.hpp"

namespace kestrune::app {

/// The font size most of the characters of `pages` have: the body text's.
double bodyFontSize(const std::vector<PdfPage>& pages);

/// Marks as furniture the lines at the top or bottom edge of a page, set
/// apart from the body by a gap, that are page numbers or repeat at the
/// same height on nearby pages (numbers in them may vary: "Chapter 7:
/// Reference 11"). Once such a place is known, any edge line there is
/// furniture too (a header seen on one page only). Lines larger than body
/// text are never furniture. Notes that a listing goes on across the page
/// break ("(continues on next page)") are furniture wherever they stand.
void markPageFurniture(std::vector<PdfPage>& pages, double bodySize);

/// A line's text with numbers masked, for comparing lines across pages:
/// lower case, each run of digits and a leading or trailing Roman numeral
/// become "#" ("Chapter 7: Reference 11" → "chapter #: reference #").
std::string furnitureKey(std::string_view text);

/// Whether a line is a bare page number: "12", "xii", "- 4 -", "2 / 233",
/// "Page 4 of 20".
bool isPageNumberLine(std::string_view text);

}  // namespace kestrune::app
