// RTF books: our own reader of the text of an RTF document (formatting,
// tables of fonts and styles, pictures and headers are skipped; footnotes
// follow the paragraph citing them), then chapters from its outline levels,
// else from headings in the text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "books/BookBudget.hpp"
#include "books/BookText.hpp"
#include "books/Chapters.hpp"

namespace kestrune::app {

Outcome<Book> readRtf(const std::string& path, BookBudget& budget);

/// An RTF document's paragraphs (headings from \outlinelevel, in the
/// paragraph or its style, or from "heading N" style names; each cited
/// footnote as a paragraph "Note: …" after the paragraph citing it), and
/// the title and author of its \info.
struct RtfDocument {
  std::vector<Block> blocks;
  /// For each block, whether it is nothing but links to bookmarks of the
  /// document (an entry of a contents list written as links).
  std::vector<bool> innerLinkOnly;
  std::string title;
  std::optional<std::string> author;
};

Outcome<RtfDocument> readRtfDocument(std::string_view source, BookBudget& budget);

/// The plain text of RTF `source` as UTF-8, paragraphs separated by blank
/// lines; fails when it is not RTF, or when its groups nest or its text
/// grows past the budget.
Outcome<std::string> rtfToText(std::string_view source, BookBudget& budget);

}  // namespace kestrune::app
