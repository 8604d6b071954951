// Word documents (.docx): paragraphs in order, chapters at Heading styles.
#pragma once

#include "books/BookBudget.hpp"
#include "books/BookText.hpp"

namespace kestrune::app {

Outcome<Book> readDocx(const std::string& path, BookBudget& budget);

}  // namespace kestrune::app
