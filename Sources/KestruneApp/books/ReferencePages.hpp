// Pages of a PDF that are looked up, not read: tables of contents (and
// lists of figures) and indexes.
#pragma once

#include <string_view>
#include <vector>

#include "books/PdfLayout.hpp"
#include "books/PdfOutline.hpp"

namespace kestrune::app {

/// Marks the text lines of contents and index pages as reference lines
/// (from the "Contents" or "Index" heading on, when the page has one, to
/// the last entry: a licence printed under the contents is read). Entries
/// with leaders running over onto the top of the next page are marked too,
/// and on other pages runs of at least three entries with leaders (the
/// contents on a title page) with the contents heading above them.
/// Such a page is mostly entries ending in page numbers ("3.1 Shell Syntax
/// . . . 7", "alias, 54, 61"), and its entries have dot leaders, or their
/// numbers rise down the page (contents), or they are short (an index's
/// columns).
void markReferencePages(std::vector<PdfPage>& pages);

/// Marks the text lines of contents pages without page numbers: pages of
/// at least three lines, most of them titles of outline entries that point
/// to other pages.
void markOutlineContents(std::vector<PdfPage>& pages, const std::vector<OutlineEntry>& outline);

/// The page numbers a contents or index entry ends with ("Shell Syntax
/// . . . 7" → {7}; "alias, 54, 61–63" → {54, 61, 63}; Roman numerals count
/// as 0), or nothing when the line is no such entry: it needs a letter or
/// a dot leader before the numbers.
std::vector<int> entryPageNumbers(std::string_view line);

/// Whether a line has a dot leader (". . .", "....", "…").
bool hasDotLeader(std::string_view line);

}  // namespace kestrune::app
