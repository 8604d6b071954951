// EPUB books (2 and 3): the spine in reading order, chapter titles from the
// table of contents (nav document or NCX), else from each part's heading.
#pragma once

#include <string>
#include <string_view>

#include "books/BookBudget.hpp"
#include "books/BookText.hpp"

namespace kestrune::app {

Outcome<Book> readEpub(const std::string& path, BookBudget& budget);

/// `href` (relative, possibly with "../", a fragment or %-escapes) resolved
/// against the archive folder `base` ("" or ending in "/"): the member name.
std::string resolveArchivePath(std::string_view base, std::string_view href);

}  // namespace kestrune::app
