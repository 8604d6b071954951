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

/// The text of `book`: what the readers' charges bound while they read,
/// checked once more as a whole.
std::size_t textSize(const Book& book) {
  std::size_t size = book.title.size();
  for (const Chapter& chapter : book.chapters) size += chapter.title.size() + chapter.text.size();
  return size;
}

}  // namespace

std::string bookTitleFromPath(std::string_view path) {
  const std::string file = fileName(path);
  std::string_view name = file;
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  std::string title = collapseSpaces(name);
  return title.empty() ? "Untitled" : title;
}

Outcome<std::string> readBookFile(const std::string& path, BookBudget& budget) {
  if (budget.overrun()) return Failure{*budget.overrun()};
  const std::size_t left = budget.limits().dataBytes - budget.dataUsed();
  auto bytes = readFile(path, left);
  if (!bytes) {
    if (bytes.error() == EFBIG) return budget.refuse(budget.dataTooLarge("the file"));
    return Failure{systemErrorText(bytes.error())};
  }
  if (auto charged = budget.chargeData(bytes->size(), "the file"); !charged) return Failure{charged.reason()};
  return std::move(*bytes);
}

Outcome<std::string> decodeBookText(std::string_view text, BookBudget& budget) {
  // Decoding never halves the size (UTF-16 at most): text twice the budget
  // cannot fit, and is refused before it is decoded.
  if (text.size() / 2 > budget.limits().textBytes - budget.textUsed()) return budget.refuse(budget.textTooLong());
  std::string decoded = decodeText(text);
  if (auto charged = budget.chargeText(decoded.size()); !charged) return Failure{charged.reason()};
  return decoded;
}

Outcome<Book> readBook(const std::string& path, const BookLimits& limits) {
  const std::string extension = asciiLower(pathExtension(path));
  if (!wire::isBookExtension(extension)) {
    return Failure{"unsupported book type " + (extension.empty() ? std::string("(no extension)") : "." + extension)};
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return Failure{"cannot read " + path + ": " + systemErrorText(errno)};
  if (!S_ISREG(info.st_mode)) return Failure{"cannot read " + path + ": not a regular file"};
  if (::access(path.c_str(), R_OK) != 0) return Failure{"cannot read " + path + ": " + systemErrorText(errno)};

  BookBudget budget(limits);
  Outcome<Book> book = Failure{""};
  if (extension == "epub") {
    book = readEpub(path, budget);
  } else if (extension == "pdf") {
    book = readPdf(path, budget);
  } else if (extension == "docx") {
    book = readDocx(path, budget);
  } else if (extension == "rtf") {
    book = readRtf(path, budget);
  } else if (extension == "md" || extension == "markdown") {
    book = readMarkdown(path, budget);
  } else {
    book = readPlainText(path, budget);
  }
  // A limit passed is the reason, even where a reader went on without the
  // part that passed it.
  if (budget.overrun()) return Failure{"cannot read " + path + ": " + *budget.overrun()};
  if (!book) return Failure{"cannot read " + path + ": " + book.reason()};
  if (textSize(*book) > limits.textBytes) return Failure{"cannot read " + path + ": " + budget.textTooLong()};
  // Parsers in recovery mode may pass on bytes that are not UTF-8; the
  // speech engines, the progress lines and the .m4b take only UTF-8.
  const auto repair = [](std::string& text) {
    if (!isValidUTF8(text)) text = repairUTF8(text);
  };
  repair(book->title);
  if (book->author) {
    repair(*book->author);
    if (!hasText(*book->author)) book->author.reset();
  }
  for (Chapter& chapter : book->chapters) {
    repair(chapter.title);
    repair(chapter.text);
    // Letter-spaced words are said as words, not spelled out.
    chapter.title = joinLetterSpacing(chapter.title);
    chapter.text = joinLetterSpacing(chapter.text);
  }
  std::erase_if(book->chapters, [](const Chapter& chapter) { return !hasText(chapter.text); });
  if (book->chapters.empty()) {
    // A PDF without text is most often a scan: say what would help.
    if (extension == "pdf") return Failure{path + " has no text to read (a scanned PDF needs text recognition first)"};
    return Failure{"no text to read in " + path};
  }
  if (book->title.empty()) book->title = bookTitleFromPath(path);
  // A damaged contents entry can leave a chapter unnamed; it takes the
  // book's name, as an untitled opening chapter does.
  for (Chapter& chapter : book->chapters) {
    if (!hasText(chapter.title)) chapter.title = book->title;
  }
  return book;
}

}  // namespace kestrune::app
