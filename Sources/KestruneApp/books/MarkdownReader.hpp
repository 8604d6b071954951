// Markdown books (.md, .markdown): chapters at # / ## headings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "books/BookBudget.hpp"
#include "books/BookText.hpp"

namespace kestrune::app {

Outcome<Book> readMarkdown(const std::string& path, BookBudget& budget);

/// The chapters of Markdown `source`; a YAML front-matter block is not
/// spoken, its "title:" names the book and its "author:" (one, or a list)
/// goes to `author`. Pipe tables are read row by row, each cell after its
/// column's label. Raw HTML blocks are read as a web page's text; badges
/// (images that are links), a list of links to the document's own headings
/// and a block quote's alert mark ("[!NOTE]" is said "Note:") are not read. `bookTitle` as for chaptersFromBlocks.
/// Fails when blocks and inlines nest, or the text grows, past `budget`.
Outcome<std::vector<Chapter>> chaptersFromMarkdown(std::string_view source, const std::string& fallbackTitle,
                                                   BookBudget& budget, std::string* bookTitle = nullptr,
                                                   std::optional<std::string>* author = nullptr);

}  // namespace kestrune::app
