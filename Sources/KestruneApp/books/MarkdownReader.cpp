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

/// The spoken text of inline content: literal text, code spans, link and
/// image texts; raw HTML is left out.
void inlineText(cmark_node* node, std::string& out) {
  for (cmark_node* child = cmark_node_first_child(node); child; child = cmark_node_next(child)) {
    switch (cmark_node_get_type(child)) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
        if (const char* literal = cmark_node_get_literal(child)) out += literal;
        break;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        out += ' ';
        break;
      case CMARK_NODE_HTML_INLINE:
        break;
      default:
        inlineText(child, out);
    }
  }
}

/// Headings and paragraphs of the block `node`'s children; code blocks,
/// raw HTML and rules are not read aloud.
void collectBlocks(cmark_node* node, std::vector<Block>& blocks) {
  for (cmark_node* child = cmark_node_first_child(node); child; child = cmark_node_next(child)) {
    const cmark_node_type type = cmark_node_get_type(child);
    if (type == CMARK_NODE_HEADING || type == CMARK_NODE_PARAGRAPH) {
      std::string text;
      inlineText(child, text);
      text = collapseSpaces(text);
      if (text.empty()) continue;
      blocks.push_back({type == CMARK_NODE_HEADING ? cmark_node_get_heading_level(child) : 0, std::move(text)});
    } else if (type == CMARK_NODE_LIST || type == CMARK_NODE_ITEM || type == CMARK_NODE_BLOCK_QUOTE) {
      collectBlocks(child, blocks);
    }
  }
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

std::vector<Chapter> chaptersFromMarkdown(std::string_view source, const std::string& fallbackTitle,
                                          std::string* bookTitle) {
  std::string title = stripFrontMatter(source);
  if (title.empty()) title = fallbackTitle;
  std::unique_ptr<cmark_node, NodeFree> document(cmark_parse_document(source.data(), source.size(), CMARK_OPT_DEFAULT));
  std::vector<Block> blocks;
  if (document) collectBlocks(document.get(), blocks);
  return chaptersFromBlocks(blocks, title, bookTitle);
}

Outcome<Book> readMarkdown(const std::string& path) {
  auto bytes = readBookFile(path);
  if (!bytes) return Failure{bytes.reason()};
  Book book;
  book.chapters = chaptersFromMarkdown(decodeText(*bytes), bookTitleFromPath(path), &book.title);
  return book;
}

}  // namespace kestrune::app
