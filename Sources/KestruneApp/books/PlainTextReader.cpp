#include "books/PlainTextReader.hpp"

#include "books/Chapters.hpp"
#include "books/TextCleanup.hpp"

namespace kestrune::app {

Outcome<Book> readPlainText(const std::string& path, BookBudget& budget) {
  auto bytes = readBookFile(path, budget);
  if (!bytes) return Failure{bytes.reason()};
  auto text = decodeBookText(*bytes, budget);
  if (!text) return Failure{text.reason()};
  *bytes = std::string();
  Book book;
  book.chapters = chaptersFromPlainText(*text, bookTitleFromPath(path), &book.title);
  return book;
}

}  // namespace kestrune::app
