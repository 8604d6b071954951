// readBook: the reader for each book type.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "BookText.hpp"
#include "DocxReader.hpp"
#include "EpubReader.hpp"
#include "Files.hpp"
#include "MarkdownReader.hpp"
#include "PdfReader.hpp"
#include "PlainTextReader.hpp"
#include "RtfReader.hpp"
#include "TextCleanup.hpp"

namespace kestrune::app {
namespace {

/// Books are read whole; anything beyond this is not a book.
constexpr off_t largestBook = off_t{1} << 30;

}  // namespace

// Built once on first use. readBook refuses every extension not listed here, so a new book type
// needs an entry here and a branch in readBook.
const std::vector<std::string>& bookExtensions() {
  static const std::vector<std::string> extensions = {"epub", "pdf", "docx", "rtf", "md", "markdown", "txt", "text"};
  return extensions;
}

std::string bookTitleFromPath(std::string_view path) {
  const std::string file = fileName(path);
  std::string_view name = file;
  // A dot at position 0 is not treated as an extension, so ".notes" keeps its whole name; "My
  // Book.epub" becomes "My Book".
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  std::string title = collapseSpaces(name);
  return title.empty() ? "Untitled" : title;
}

Outcome<std::string> readBookFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failure{systemErrorText(errno)};
  std::string bytes;
  struct stat info {};
  // If fstat fails, info stays zeroed, so nothing is reserved, and the size limit inside the read
  // loop still applies.
  if (::fstat(fd, &info) == 0 && info.st_size > largestBook) {
    ::close(fd);
    return Failure{"the file is too large"};
  }
  if (info.st_size > 0) bytes.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried rather than reported.
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      // errno is saved first because close may overwrite it.
      const int error = errno;
      ::close(fd);
      return Failure{systemErrorText(error)};
    }
    if (count == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(count));
    // The size is checked again as bytes arrive, since the file may grow after fstat or report no
    // size. Memory stays within one buffer beyond largestBook.
    if (bytes.size() > static_cast<std::size_t>(largestBook)) {
      ::close(fd);
      return Failure{"the file is too large"};
    }
  }
  ::close(fd);
  return bytes;
}

Outcome<Book> readBook(const std::string& path) {
  // Lowercased, so ".EPUB" matches "epub".
  const std::string extension = asciiLower(pathExtension(path));
  const auto& known = bookExtensions();
  if (std::find(known.begin(), known.end(), extension) == known.end()) {
    return Failure{"unsupported book type " + (extension.empty() ? std::string("(no extension)") : "." + extension)};
  }
  struct stat info {};
  // Each check names the first problem found. A directory or device with a book extension is
  // refused before any reader opens it.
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
    // Only "txt" and "text" reach this branch, because unknown extensions were refused above.
    book = readPlainText(path);
  }
  if (!book) return Failure{"cannot read " + path + ": " + book.reason()};
  // Chapters that hasText rejects are dropped before the emptiness check, so a book with only such
  // chapters fails instead of yielding nothing to speak.
  std::erase_if(book->chapters, [](const Chapter& chapter) { return !hasText(chapter.text); });
  if (book->chapters.empty()) return Failure{"no text to read in " + path};
  if (book->title.empty()) book->title = bookTitleFromPath(path);
  return book;
}

}  // namespace kestrune::app
