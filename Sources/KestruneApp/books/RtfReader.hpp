// RTF books: our own reader of the text of an RTF document (formatting,
// tables of fonts and styles, pictures, headers and footnotes are skipped),
// then chapters from headings in the text.
#pragma once

#include <string_view>

#include "books/BookBudget.hpp"
#include "books/BookText.hpp"

namespace kestrune::app {

Outcome<Book> readRtf(const std::string& path, BookBudget& budget);

/// The plain text of RTF `source` as UTF-8, paragraphs separated by blank
/// lines; fails when it is not RTF, or when its groups nest or its text
/// grows past the budget.
Outcome<std::string> rtfToText(std::string_view source, BookBudget& budget);

}  // namespace kestrune::app
