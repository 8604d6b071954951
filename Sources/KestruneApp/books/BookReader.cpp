// readBook: the reader for each book type.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "books/BookText.hpp"
#include "books/DocxReader.hpp"
#include "books/EpubReader.hpp"
#include "KestruneCommon/Files.hpp"
#include "KestruneCommon/WireContract.hpp"
#include "books/MarkdownReader.hpp"
#include "books/PdfReader.hpp"
#include "books/PlainTextReader.hpp"
#include "books/RtfReader.hpp"
#include "books/TextCleanup.hpp"

namespace kestrune::app {
namespace {

/// Books are read whole; anything beyond this is not a book.
constexpr std::size_t largestBook = std::size_t{1} << 30;

}  // namespace

std::string bookTitleFromPath(std::string_view path) {
  const std::string file = fileName(path);
  std::string_view name = file;
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  std::string title = collapseSpaces(name);
  return title.empty() ? "Untitled" : title;
}

Outcome<std::string> readBookFile(const std::string& path) {
  auto bytes = readFile(path, largestBook);
  if (!bytes) return Failure{bytes.error() == EFBIG ? "the file is too large" : systemErrorText(bytes.error())};
  return std::move(*bytes);
}

Outcome<Book> readBook(const std::string& path) {
  const std::string extension = asciiLower(pathExtension(path));
  if (!wire::isBookExtension(extension)) {
    return Failure{"unsupported book type " + (extension.empty() ? std::string("(no extension)") : "." + extension)};
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return Failure{"cannot read " + path + ": " + systemErrorText(errno)};
  if (!S_ISREG(info.st_mode)) return Failure{"cannot read " + path + ": not a regular file"};
  if (::access(path.c_str(), R_OK) != 0) return Failure{"cannot read " + path + ": " + systemErrorText(errno)};

  Outcome<Book> book = Failure{""};
  if (extension == "epub") {
    book = readEpub(path);
  } else if (extension == "pdf") {
    book = readPdf(path);
  } else if (extension == "docx") {
    book = readDocx(path);
  } else if (extension == "rtf") {
    book = readRtf(path);
  } else if (extension == "md" || extension == "markdown") {
    book = readMarkdown(path);
  } else {
    book = readPlainText(path);
  }
  if (!book) return Failure{"cannot read " + path + ": " + book.reason()};
  std::erase_if(book->chapters, [](const Chapter& chapter) { return !hasText(chapter.text); });
  if (book->chapters.empty()) {
    // A PDF without text is most often a scan: say what would help.
    if (extension == "pdf") return Failure{path + " has no text to read (a scanned PDF needs text recognition first)"};
    return Failure{"no text to read in " + path};
  }
  if (book->title.empty()) book->title = bookTitleFromPath(path);
  return book;
}

}  // namespace kestrune::app
