// PDF books: the text of every page in reading order; chapters from the
// document outline when it has one, else from headings in the text.
#pragma once

#include <string_view>

#include "books/BookBudget.hpp"
#include "books/BookText.hpp"

namespace kestrune::app {

Outcome<Book> readPdf(const std::string& path, BookBudget& budget);

/// Joins words hyphenated across line ends ("some-\nthing" → "something").
std::string joinHyphenatedLines(std::string_view text);

}  // namespace kestrune::app
