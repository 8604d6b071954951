// Plain-text books (.txt, .text) in UTF-8, UTF-16 with a byte-order mark, or
// Windows-1252; chapters from headings such as "Chapter 1".
#pragma once

#include "books/BookBudget.hpp"
#include "books/BookText.hpp"

namespace kestrune::app {

Outcome<Book> readPlainText(const std::string& path, BookBudget& budget);

}  // namespace kestrune::app
