#include "books/MarkdownReader.hpp"

#include <cmark.h>

#include <memory>

#include "books/Chapters.hpp"
#include "books/TextCleanup.hpp"

namespace kestrune::app {
namespace {

struct NodeFree {
  void operator()(cmark_node* node) const { cmark_node_free(node); }
};

struct IteratorFree {
  void operator()(cmark_iter* iterator) const { cmark_iter_free(iterator); }
};

bool isBlockOfText(cmark_node_type type) { return type == CMARK_NODE_HEADING || type == CMARK_NODE_PARAGRAPH; }

/// Containers whose blocks are read: the document, lists, their items and
/// block quotes. Code blocks, raw HTML and rules are not read aloud.
bool isReadContainer(cmark_node_type type) {
  return type == CMARK_NODE_DOCUMENT || type == CMARK_NODE_LIST || type == CMARK_NODE_ITEM ||
         type == CMARK_NODE_BLOCK_QUOTE;
}

/// Whether the iterator gives `node` an exit event (and so children).
bool hasExit(cmark_node* node) {
  switch (cmark_node_get_type(node)) {
    case CMARK_NODE_HTML_BLOCK:
    case CMARK_NODE_THEMATIC_BREAK:
    case CMARK_NODE_CODE_BLOCK:
    case CMARK_NODE_TEXT:
    case CMARK_NODE_SOFTBREAK:
    case CMARK_NODE_LINEBREAK:
    case CMARK_NODE_CODE:
    case CMARK_NODE_HTML_INLINE:
      return false;
    default:
      return true;
  }
}

/// Headings and paragraphs of `document` in order, with the spoken text of
/// their inline content: literal text, code spans, link and image texts
/// (raw HTML is left out). Walks cmark's tree with its iterator, so any
/// depth the budget allows costs no stack.
Outcome<std::vector<Block>> collectBlocks(cmark_node* document, BookBudget& budget) {
  std::vector<Block> blocks;
  std::unique_ptr<cmark_iter, IteratorFree> iterator(cmark_iter_new(document));
  std::size_t depth = 0;
  cmark_node* block = nullptr;  // the heading or paragraph being read
  std::string text;
  for (cmark_event_type event; (event = cmark_iter_next(iterator.get())) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(iterator.get());
    const cmark_node_type type = cmark_node_get_type(node);
    if (event == CMARK_EVENT_EXIT) {
      --depth;
      if (node != block) continue;
      block = nullptr;
      std::string spoken = collapseSpaces(text);
      if (spoken.empty()) continue;
      if (auto charged = budget.chargeText(spoken.size()); !charged) return Failure{charged.reason()};
      blocks.push_back({type == CMARK_NODE_HEADING ? cmark_node_get_heading_level(node) : 0, std::move(spoken)});
      continue;
    }
    if (hasExit(node)) {
      if (auto deep = budget.checkNesting(++depth, "the Markdown"); !deep) return Failure{deep.reason()};
    }
    if (block) {
      if (type == CMARK_NODE_TEXT || type == CMARK_NODE_CODE) {
        if (const char* literal = cmark_node_get_literal(node)) text += literal;
      } else if (type == CMARK_NODE_SOFTBREAK || type == CMARK_NODE_LINEBREAK) {
        text += ' ';
      }
    } else if (isBlockOfText(type)) {
      block = node;
      text.clear();
    } else if (!isReadContainer(type) && hasExit(node)) {
      cmark_iter_reset(iterator.get(), node, CMARK_EVENT_EXIT);  // its blocks are not read
    }
  }
  return blocks;
}

/// What cmark's tree of `source` may cost, in the budget's nodes, known
/// before it is built: four for each character that can begin a block or an
/// inline (a line end, emphasis, a bracket, code, an angle bracket, an
/// entity, an escape). cmark spends up to about 390 bytes on each (a 10 MB
/// file of "*a* " took 1.9 GB), twice an XML node's cost, so the budget's
/// nodes bound it to about 400 MB; ordinary prose has few of them (a long
/// novel under half a million).
std::size_t markupCost(std::string_view source) {
  std::size_t count = 0;
  for (const char c : source) {
    count += c == '\n' || c == '*' || c == '_' || c == '[' || c == '!' || c == '`' || c == '<' || c == '&' || c == '\\';
  }
  return 4 * count;
}

/// Splits off a leading "---" ... "---" (or "...") front-matter block;
/// returns its title, or "".
std::string stripFrontMatter(std::string_view& source) {
  if (!source.starts_with("---\n")) return {};
  std::string title;
  std::size_t start = 4;
  while (start < source.size()) {
    const std::size_t end = std::min(source.find('\n', start), source.size());
    const std::string_view line = source.substr(start, end - start);
    if (line == "---" || line == "...") {
      source.remove_prefix(std::min(end + 1, source.size()));
      return title;
    }
    if (line.starts_with("title:")) {
      title = collapseSpaces(line.substr(6));
      if (title.size() >= 2 && (title.front() == '"' || title.front() == '\'') && title.back() == title.front()) {
        title = title.substr(1, title.size() - 2);
      }
    }
    start = end + 1;
  }
  return {};  // no closing line: not front matter after all
}

}  // namespace

Outcome<std::vector<Chapter>> chaptersFromMarkdown(std::string_view source, const std::string& fallbackTitle,
                                                   BookBudget& budget, std::string* bookTitle) {
  std::string title = stripFrontMatter(source);
  if (title.empty()) title = fallbackTitle;
  if (auto charged = budget.chargeNodes(markupCost(source), "the Markdown"); !charged) return Failure{charged.reason()};
  std::unique_ptr<cmark_node, NodeFree> document(cmark_parse_document(source.data(), source.size(), CMARK_OPT_DEFAULT));
  if (!document) return Failure{"cannot parse the Markdown"};
  auto blocks = collectBlocks(document.get(), budget);
  if (!blocks) return Failure{blocks.reason()};
  return chaptersFromBlocks(*blocks, title, bookTitle);
}

Outcome<Book> readMarkdown(const std::string& path, BookBudget& budget) {
  auto bytes = readBookFile(path, budget);
  if (!bytes) return Failure{bytes.reason()};
  auto text = decodeBookText(*bytes, budget);
  if (!text) return Failure{text.reason()};
  *bytes = std::string();
  Book book;
  auto chapters = chaptersFromMarkdown(*text, bookTitleFromPath(path), budget, &book.title);
  if (!chapters) return Failure{chapters.reason()};
  book.chapters = std::move(*chapters);
  return book;
}

}  // namespace kestrune::app
