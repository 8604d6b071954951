// Markdown books (.md, .markdown): chapters at # / ## headings.
#pragma once

#include <string_view>

#include "books/BookText.hpp"

namespace kestrune::app {

Outcome<Book> readMarkdown(const std::string& path);

/// The chapters of Markdown `source`; a YAML front-matter block is not
/// spoken, its "title:" names the book. `bookTitle` as for chaptersFromBlocks.
std::vector<Chapter> chaptersFromMarkdown(std::string_view source, const std::string& fallbackTitle,
                                          std::string* bookTitle = nullptr);

}  // namespace kestrune::app
