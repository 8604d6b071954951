#include "books/PlainTextReader.hpp"

#include "books/Chapters.hpp"
#include "books/TextCleanup.hpp"

namespace kestrune::app {

Outcome<Book> readPlainText(const std::string& path) {
  auto bytes = readBookFile(path);
  if (!bytes) return Failure{bytes.reason()};
  Book book;
  book.chapters = chaptersFromPlainText(decodeText(*bytes), bookTitleFromPath(path), &book.title);
  return book;
}

}  // namespace kestrune::app
