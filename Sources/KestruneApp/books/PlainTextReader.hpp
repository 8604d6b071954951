// Plain-text books (.txt, .text) in UTF-8, UTF-16 with a byte-order mark, or
// Windows-1252; chapters from headings such as "Chapter 1" or numbered
// sections; line-printer overstrikes are undone; the title and author of a
// header of "Title:" and "Author:" lines (Project Gutenberg's) are the book's.
#pragma once

#include "books/BookBudget.hpp"
#include "books/BookText.hpp"

namespace kestrune::app {

Outcome<Book> readPlainText(const std::string& path, BookBudget& budget);

}  // namespace kestrune::app
