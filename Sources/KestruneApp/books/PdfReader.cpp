#include "books/PdfReader.hpp"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>
#include <poppler-toc.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string_view>

#include "books/BookText.hpp"
#include "books/Chapters.hpp"
#include "books/TextCleanup.hpp"
#include "KestruneCommon/Files.hpp"

namespace kestrune::app {
namespace {

/// poppler reports damaged objects on stderr by default; the renderer's
/// stderr belongs to its progress lines.
void ignorePopplerMessage(const std::string&, void*) {}

std::string utf8(const poppler::ustring& text) {
  const poppler::byte_array bytes = text.to_utf8();
  return std::string(bytes.begin(), bytes.end());
}

void collectTitles(const poppler::toc_item* item, std::vector<std::string>& titles, int depth) {
  for (const poppler::toc_item* child : item->children()) {
    if (std::string title = collapseSpaces(utf8(child->title())); !title.empty()) titles.push_back(title);
    if (depth < 1) collectTitles(child, titles, depth + 1);  // parts and their chapters
  }
}

bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isLetter(char c) { return isLower(c) || (c >= 'A' && c <= 'Z'); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isPdfSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0'; }

/// The number written in the digits that end just before `end`, or 0 when
/// there are none; `start` is set to where they begin. Capped far past any
/// real object number.
std::size_t numberBefore(std::string_view pdf, std::size_t end, std::size_t& start) {
  start = end;
  while (start > 0 && isDigit(pdf[start - 1]) && end - start < 12) --start;
  std::size_t number = 0;
  for (std::size_t i = start; i < end; ++i) number = number * 10 + static_cast<std::size_t>(pdf[i] - '0');
  return number;
}

/// The largest object number `pdf` names, in "<number> <generation> obj"
/// or in a "/Size <count>" entry; one pass over the bytes. poppler makes an
/// object table as long as the largest number (and, in a damaged file,
/// walks it for each object it finds), so that is what a file's size must
/// bound.
std::size_t largestObjectNumber(std::string_view pdf) {
  std::size_t largest = 0;
  for (std::size_t at = pdf.find("obj"); at != std::string_view::npos; at = pdf.find("obj", at + 3)) {
    std::size_t i = at;
    while (i > 0 && isPdfSpace(pdf[i - 1])) --i;
    std::size_t start = 0;
    numberBefore(pdf, i, start);  // the generation
    if (start == i) continue;
    i = start;
    while (i > 0 && isPdfSpace(pdf[i - 1])) --i;
    if (i == start) continue;
    const std::size_t number = numberBefore(pdf, i, start);
    if (start < i) largest = std::max(largest, number);
  }
  for (std::size_t at = pdf.find("/Size"); at != std::string_view::npos; at = pdf.find("/Size", at + 5)) {
    std::size_t i = at + 5;
    while (i < pdf.size() && isPdfSpace(pdf[i])) ++i;
    std::size_t end = i;
    while (end < pdf.size() && isDigit(pdf[end]) && end - i < 12) ++end;
    std::size_t start = 0;
    if (end > i) largest = std::max(largest, numberBefore(pdf, end, start));
  }
  return largest;
}

/// Objects a PDF of `bytes` may number: each takes several bytes of the
/// file (or of an object stream, compressed), so real files stay far below.
std::size_t objectAllowance(std::size_t bytes) { return bytes + 65536; }

struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

/// A failure when the PDF at `path` numbers more objects than its size
/// allows. Read in pieces that overlap by more than the parser's 256-byte
/// line, so no "<number> <generation> obj" is missed at a seam, and a large
/// illustrated PDF costs no more memory than a small one.
Outcome<> checkObjectNumbers(const std::string& path, BookBudget& budget) {
  constexpr std::size_t piece = std::size_t{1} << 20;
  constexpr std::size_t seam = 1024;
  std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "rb"));
  if (!file) return Failure{systemErrorText(errno)};
  std::string window;
  std::size_t size = 0;
  std::size_t largest = 0;
  for (;;) {
    const std::size_t kept = window.size();
    window.resize(kept + piece);
    const std::size_t got = std::fread(window.data() + kept, 1, piece, file.get());
    window.resize(kept + got);
    if (got == 0) break;
    size += got;
    largest = std::max(largest, largestObjectNumber(window));
    window.erase(0, window.size() > seam ? window.size() - seam : 0);
  }
  if (std::ferror(file.get())) return Failure{systemErrorText(errno)};
  if (largest > objectAllowance(size)) {
    return budget.refuse("the PDF's object table is too large: it numbers an object " + std::to_string(largest) +
                         " in a file of " + byteCountText(size));
  }
  return Ok{};
}

}  // namespace

std::string joinHyphenatedLines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '-' && i > 0 && isLetter(text[i - 1]) && i + 2 < text.size() && text[i + 1] == '\n' &&
        isLower(text[i + 2])) {
      ++i;  // drop the hyphen and the line end
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

Outcome<Book> readPdf(const std::string& path, BookBudget& budget) {
  poppler::set_debug_error_function(ignorePopplerMessage, nullptr);
  if (auto checked = checkObjectNumbers(path, budget); !checked) return Failure{checked.reason()};
  std::unique_ptr<poppler::document> document(poppler::document::load_from_file(path));
  if (!document) return Failure{"not a readable PDF"};
  if (document->is_locked()) return Failure{"the PDF is protected by a password"};

  std::string text;
  for (int i = 0; i < document->pages(); ++i) {
    std::unique_ptr<poppler::page> page(document->create_page(i));
    if (!page) continue;
    const std::string pageText = utf8(page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout));
    if (auto charged = budget.chargeText(pageText.size() + 2); !charged) return Failure{charged.reason()};
    text += pageText;
    text += "\n\n";
  }
  text = joinHyphenatedLines(decodeText(text));

  std::string title = collapseSpaces(utf8(document->get_title()));
  if (title.empty()) title = bookTitleFromPath(path);
  std::vector<std::string> outline;
  if (std::unique_ptr<poppler::toc> toc(document->create_toc()); toc && toc->root()) {
    collectTitles(toc->root(), outline, 0);
  }
  if (!outline.empty()) {
    if (auto chapters = chaptersAtTitles(text, outline, title); !chapters.empty()) return Book{title, chapters};
  }
  Book book;
  book.chapters = chaptersFromPlainText(text, title, &book.title);
  return book;
}

}  // namespace kestrune::app
