// Markdown books (.md, .markdown): chapters at # / ## headings.
#pragma once

#include <string_view>

#include "books/BookBudget.hpp"
#include "books/BookText.hpp"

namespace kestrune::app {

Outcome<Book> readMarkdown(const std::string& path, BookBudget& budget);

/// The chapters of Markdown `source`; a YAML front-matter block is not
/// spoken, its "title:" names the book. `bookTitle` as for chaptersFromBlocks.
/// Fails when blocks and inlines nest, or the text grows, past `budget`.
Outcome<std::vector<Chapter>> chaptersFromMarkdown(std::string_view source, const std::string& fallbackTitle,
                                                   BookBudget& budget, std::string* bookTitle = nullptr);

}  // namespace kestrune::app
