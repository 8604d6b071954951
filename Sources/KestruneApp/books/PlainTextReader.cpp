#include "books/PlainTextReader.hpp"

#include <optional>

#include "books/Chapters.hpp"
#include "books/PlainTextStructure.hpp"
#include "books/TextCleanup.hpp"

namespace kestrune::app {
namespace {

/// A header of this many bytes at most is looked at for "Title:" and
/// "Author:" lines.
constexpr std::size_t headerReach = 16 * 1024;

/// What a header of "Title:" and "Author:" lines says (as Project
/// Gutenberg's texts begin), before the first line that starts the text
/// ("*** START OF").
struct HeaderLines {
  std::string title;
  std::optional<std::string> author;
};

HeaderLines readHeaderLines(std::string_view text) {
  HeaderLines header;
  const std::string_view head = text.substr(0, std::min(text.size(), headerReach));
  std::size_t start = 0;
  while (start < head.size()) {
    const std::size_t end = std::min(head.find('\n', start), head.size());
    const std::string_view line = head.substr(start, end - start);
    if (line.starts_with("*** START OF") || line.starts_with("***START OF")) break;
    if (line.starts_with("Title:") && header.title.empty()) header.title = collapseSpaces(line.substr(6));
    if (line.starts_with("Author:") && !header.author) {
      if (std::string name = collapseSpaces(line.substr(7)); !name.empty()) header.author = std::move(name);
    }
    start = end + 1;
  }
  return header;
}

}  // namespace

Outcome<Book> readPlainText(const std::string& path, BookBudget& budget) {
  auto bytes = readBookFile(path, budget);
  if (!bytes) return Failure{bytes.reason()};
  auto decoded = decodeBookText(*bytes, budget);
  if (!decoded) return Failure{decoded.reason()};
  *bytes = std::string();
  const std::string text = removeOverstrikes(*decoded);
  *decoded = std::string();
  Book book;
  book.chapters = chaptersFromPlainText(text, bookTitleFromPath(path), &book.title);
  HeaderLines header = readHeaderLines(text);
  if (!header.title.empty()) {
    // The front matter the first line named is the book's, by its title.
    if (!book.chapters.empty() && book.chapters.front().title == book.title) book.chapters.front().title = header.title;
    book.title = std::move(header.title);
  }
  book.author = std::move(header.author);
  return book;
}

}  // namespace kestrune::app
