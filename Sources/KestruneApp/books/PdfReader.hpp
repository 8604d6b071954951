// PDF books: the text of every page in reading order without its page
// furniture, contents and index pages; chapters at the outline's
// destinations when it has one, else at headings told by their font.
#pragma once

#include <string>

#include "books/BookBudget.hpp"
#include "books/BookText.hpp"

namespace kestrune::app {

Outcome<Book> readPdf(const std::string& path, BookBudget& budget);

}  // namespace kestrune::app
