// The text of a book as the renderer speaks it: chapters with titles, read
// from any of the supported book types.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Outcome.hpp"
#include "books/BookBudget.hpp"

namespace kestrune::app {

/// One chapter: its title (one line, never empty) and its body text
/// (paragraphs separated by blank lines; the title is not repeated in it).
struct Chapter {
  std::string title;
  std::string text;

  friend bool operator==(const Chapter&, const Chapter&) = default;
};

/// A book's title (from its metadata or title line, else its file name)
/// and its chapters.
struct Book {
  std::string title;
  std::vector<Chapter> chapters;
};

/// The file name of `path` without folder and extension: the title of a book
/// whose text has no headings.
std::string bookTitleFromPath(std::string_view path);

/// Reads the book at `path`, choosing the reader by its extension (compared
/// ignoring case). Fails when the type is not supported, the file cannot be
/// read or parsed, it holds no text, or reading it passes one of `limits`
/// (the reason then names what was too large or too deep). Chapters are
/// never empty; titles and text are valid UTF-8.
Outcome<Book> readBook(const std::string& path, const BookLimits& limits = {});

/// The whole file at `path`, charged to `budget`, or why it could not be read.
Outcome<std::string> readBookFile(const std::string& path, BookBudget& budget);

/// `text` of unknown encoding (decodeText), charged to `budget` as text.
Outcome<std::string> decodeBookText(std::string_view text, BookBudget& budget);

}  // namespace kestrune::app
