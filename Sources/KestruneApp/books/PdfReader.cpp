#include "books/PdfReader.hpp"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>
#include <poppler-toc.h>

#include <memory>

#include "books/Chapters.hpp"
#include "books/TextCleanup.hpp"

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
