#include "books/PdfReader.hpp"

#include <algorithm>
#include <climits>
#include <map>

#include "books/Chapters.hpp"
#include "books/PageFurniture.hpp"
#include "books/PdfChapters.hpp"
#include "books/PdfLayout.hpp"
#include "books/PdfOutline.hpp"
#include "books/PdfParagraphs.hpp"
#include "books/PopplerHandles.hpp"
#include "books/ReferencePages.hpp"
#include "books/TextCleanup.hpp"

namespace kestrune::app {
namespace {

struct BytesRelease {
  void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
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

}  // namespace

Outcome<Book> readPdf(const std::string& path, BookBudget& budget) {
  auto bytes = readBookFile(path, budget);
  if (!bytes) return Failure{bytes.reason()};
  std::unique_ptr<GBytes, BytesRelease> data(g_bytes_new_static(bytes->data(), bytes->size()));
  GError* rawError = nullptr;
  PdfDocumentHandle document(poppler_document_new_from_bytes(data.get(), nullptr, &rawError));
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
  const std::vector<OutlineEntry> outline = readPdfOutline(document.get());
  const double bodySize = bodyFontSize(pages);
  markPageFurniture(pages, bodySize);
  markReferencePages(pages);
  markOutlineContents(pages, outline);
  const LayoutMeasures measures = measureLayout(pages, bodySize);

  Book book;
  book.title = metadata(poppler_document_get_title(document.get()));
  if (std::string author = metadata(poppler_document_get_author(document.get())); !author.empty()) {
    book.author = std::move(author);
  }
  const std::vector<ChapterStart> starts = chapterStarts(outline);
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
  if (book.chapters.empty()) book.chapters = chaptersFromPlainText(joinedText(blocks), fallback, &headingTitle);
  if (book.title.empty()) book.title = headingTitle;
  return book;
}

}  // namespace kestrune::app
