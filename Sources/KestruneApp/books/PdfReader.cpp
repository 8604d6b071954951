#include "books/PdfReader.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "books/BookText.hpp"
#include "books/Chapters.hpp"
#include "books/ContentsLists.hpp"
#include "books/PageFurniture.hpp"
#include "books/PdfChapters.hpp"
#include "books/PdfLayout.hpp"
#include "books/PdfOutline.hpp"
#include "books/PdfParagraphs.hpp"
#include "books/PopplerHandles.hpp"
#include "books/ReferencePages.hpp"
#include "books/TextCleanup.hpp"
#include "KestruneCommon/Files.hpp"

namespace kestrune::app {
namespace {

struct ErrorRelease {
  void operator()(GError* error) const { g_error_free(error); }
};

/// A metadata string of the document, tidied; empty when it has none.
std::string metadata(gchar* value) {
  GMemory<gchar> owned(value);
  return owned ? collapseSpaces(owned.get()) : std::string();
}

bool hasLetter(const std::vector<Block>& blocks) {
  for (const Block& block : blocks) {
    for (char c : block.text) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80) return true;
    }
  }
  return false;
}

/// The level chaptersFromBlocks splits at: the highest that occurs twice.
int chapterHeadingLevel(const std::vector<Block>& blocks) {
  std::map<int, int> counts;
  for (const Block& block : blocks) {
    if (block.headingLevel > 0) ++counts[block.headingLevel];
  }
  for (const auto& [level, count] : counts) {
    if (count >= 2) return level;
  }
  return counts.empty() ? 0 : counts.begin()->first;
}

/// A text layer holds at least this many letters a page, on average, in
/// words other than web addresses; with fewer, on this many pages or more,
/// the body text is not in it (a scan with a few links on it, or text drawn
/// as shapes).
constexpr std::size_t fewestLettersPerPage = 40;
constexpr std::size_t fewestPagesWeighed = 4;

/// Whether `word` is a web or mail address ("https://…", "www.…", "a@b.org").
bool isAddress(std::string_view word) {
  return word.find("://") != std::string_view::npos || word.starts_with("www.") ||
         (word.find('@') != std::string_view::npos && word.find('.') != std::string_view::npos);
}

/// Whether the text layer of `pages` is nearly empty for their number.
bool hasTooLittleText(const std::vector<PdfPage>& pages) {
  if (pages.size() < fewestPagesWeighed) return false;
  std::size_t letters = 0;
  for (const PdfPage& page : pages) {
    for (const PdfLine& line : page.lines) {
      std::size_t start = 0;
      while (start < line.text.size()) {
        const std::size_t end = std::min(line.text.find(' ', start), line.text.size());
        const std::string_view word = std::string_view(line.text).substr(start, end - start);
        if (!isAddress(word)) {
          letters += static_cast<std::size_t>(std::count_if(word.begin(), word.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0xC0;
          }));
        }
        start = end + 1;
      }
    }
  }
  return letters < fewestLettersPerPage * pages.size();
}

/// The title printed on the pages before the first chapter starts (a title
/// page): its line in the largest type there, clearly larger than the body,
/// with the lines in that type right under it (a title wrapped); "" when
/// those pages print none.
std::string titlePageTitle(const std::vector<PdfPage>& pages, const std::vector<ChapterStart>& starts,
                           double bodySize) {
  constexpr double titleSize = 1.3;
  constexpr std::size_t titleLines = 3;
  int firstChapter = static_cast<int>(pages.size());
  for (const ChapterStart& start : starts) firstChapter = std::min(firstChapter, start.page);
  const PdfLine* largest = nullptr;
  for (int p = 0; p < firstChapter; ++p) {
    for (const PdfLine& line : pages[static_cast<std::size_t>(p)].lines) {
      if (line.role != LineRole::text || isContentsLabel(line.text)) continue;
      if (!largest || line.fontSize > largest->fontSize + 0.5) largest = &line;
    }
  }
  if (!largest || largest->fontSize < titleSize * bodySize) return {};
  const std::vector<PdfLine>& lines = pages[static_cast<std::size_t>(largest->page)].lines;
  const auto first = static_cast<std::size_t>(largest - lines.data());
  std::string title;
  for (std::size_t i = first; i < lines.size() && i < first + titleLines; ++i) {
    if (lines[i].role != LineRole::text || std::abs(lines[i].fontSize - largest->fontSize) > 0.5) break;
    title += (title.empty() ? "" : " ") + lines[i].text;
  }
  return withoutParagraphNumber(title);
}

bool hasHeadings(const std::vector<Block>& blocks) {
  return std::any_of(blocks.begin(), blocks.end(), [](const Block& block) { return block.headingLevel > 0; });
}

/// The paragraphs of `blocks` as plain text, for headings told by their words.
std::string joinedText(const std::vector<Block>& blocks) {
  std::string text;
  for (const Block& block : blocks) {
    text += block.text;
    text += "\n\n";
  }
  return text;
}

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

Outcome<Book> readPdf(const std::string& path, BookBudget& budget) {
  if (auto checked = checkObjectNumbers(path, budget); !checked) return Failure{checked.reason()};
  // Poppler reads the file itself, so a large illustrated PDF is never held
  // whole in memory; its text is what the budget charges.
  // A URI names a file by its absolute path: a relative one is taken from
  // the working folder (g_canonicalize_filename does not touch the disk).
  GError* rawError = nullptr;
  GMemory<gchar> absolute(g_canonicalize_filename(path.c_str(), nullptr));
  GMemory<gchar> uri(g_filename_to_uri(absolute.get(), nullptr, &rawError));
  if (!uri) {
    g_clear_error(&rawError);
    return Failure{"not a readable PDF"};
  }
  PdfDocumentHandle document(poppler_document_new_from_file(uri.get(), nullptr, &rawError));
  const std::unique_ptr<GError, ErrorRelease> error(rawError);
  if (!document) {
    if (error && g_error_matches(error.get(), POPPLER_ERROR, POPPLER_ERROR_ENCRYPTED)) {
      return Failure{"the PDF is protected by a password"};
    }
    return Failure{"not a readable PDF"};
  }

  std::vector<PdfPage> pages;
  const int pageCount = poppler_document_get_n_pages(document.get());
  for (int i = 0; i < pageCount; ++i) {
    PdfPageHandle page(poppler_document_get_page(document.get(), i));
    pages.push_back(page ? readPageLayout(page.get(), i) : PdfPage{});
    std::size_t pageText = 0;
    for (const PdfLine& line : pages.back().lines) pageText += line.text.size() + 1;
    if (auto charged = budget.chargeText(pageText); !charged) return Failure{charged.reason()};
  }
  Book book;
  book.title = metadata(poppler_document_get_title(document.get()));
  if (std::string author = metadata(poppler_document_get_author(document.get())); !author.empty()) {
    book.author = std::move(author);
  }
  // Too little text to be the book's: readBook says what would help.
  if (hasTooLittleText(pages)) return book;
  const std::vector<OutlineEntry> outline = readPdfOutline(document.get());
  const double bodySize = bodyFontSize(pages);
  markPageFurniture(pages, bodySize);
  markReferencePages(pages);
  markOutlineContents(pages, outline);
  const LayoutMeasures measures = measureLayout(pages, bodySize);
  const std::vector<ChapterStart> starts = chapterStarts(outline, pageCount);
  // No title in the metadata: the title page's, when it prints one.
  if (book.title.empty() && !starts.empty()) book.title = titlePageTitle(pages, starts, bodySize);
  std::vector<Block> blocks =
      starts.empty()
          ? blocksFromFontHeadings(pages, measures)
          : blocksAtStarts(pages, starts, measures, book.title.empty() ? bookTitleFromPath(path) : book.title);
  // A PDF with no text at all is a scan: readBook says so.
  if (!hasLetter(blocks)) return book;
  if (starts.empty()) demoteFrontMatter(blocks, chapterHeadingLevel(blocks));
  // Without an outline, a heading that opens the book and is no chapter
  // heading (a title page's) is the book's title.
  if (starts.empty() && !blocks.empty() && blocks.front().headingLevel > chapterHeadingLevel(blocks)) {
    if (book.title.empty()) book.title = blocks.front().text;
    if (isHeadingOf(blocks.front().text, book.title)) blocks.erase(blocks.begin());
  }

  const std::string fallback = book.title.empty() ? bookTitleFromPath(path) : book.title;
  std::string headingTitle;
  if (!starts.empty() || hasHeadings(blocks)) book.chapters = chaptersFromBlocks(blocks, fallback, &headingTitle);
  // Without an outline, headings in the body's type ("ADVENTURE I. A
  // SCANDAL IN BOHEMIA") are found by their words when the fonts found at
  // most one chapter.
  if (starts.empty() && book.chapters.size() <= 1) {
    std::string wordsTitle;
    std::vector<Chapter> byWords = chaptersFromPlainText(joinedText(blocks), fallback, &wordsTitle);
    if (byWords.size() > book.chapters.size()) {
      book.chapters = std::move(byWords);
      headingTitle = std::move(wordsTitle);
    }
  }
  if (book.title.empty()) book.title = headingTitle;
  return book;
}

}  // namespace kestrune::app
