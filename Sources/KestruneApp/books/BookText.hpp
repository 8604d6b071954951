// The text of a book as the renderer speaks it: chapters with titles, read
// from any of the supported book types.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Outcome.hpp"

namespace kestrune::app {

/// One chapter: its title (one line, never empty) and its body text
/// (paragraphs separated by blank lines; the title is not repeated in it).
struct Chapter {
  std::string title;
  std::string text;

  friend bool operator==(const Chapter&, const Chapter&) = default;
};

/// A book's title (from its metadata or title line, else its file name),
/// its author when its metadata names one, and its chapters.
struct Book {
  std::string title;
  std::vector<Chapter> chapters;
  std::optional<std::string> author = std::nullopt;
};

/// The file name of `path` without folder and extension: the title of a book
/// whose text has no headings.
std::string bookTitleFromPath(std::string_view path);

/// Reads the book at `path`, choosing the reader by its extension (compared
/// ignoring case). Fails when the type is not supported, the file cannot be
/// read or parsed, or it holds no text. Chapters are never empty.
Outcome<Book> readBook(const std::string& path);

/// The whole file at `path`, or why it could not be read.
Outcome<std::string> readBookFile(const std::string& path);

}  // namespace kestrune::app
