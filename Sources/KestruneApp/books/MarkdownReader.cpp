#include "books/MarkdownReader.hpp"

#include <cmark.h>

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "books/Chapters.hpp"
#include "books/HtmlText.hpp"
#include "books/TextCleanup.hpp"
#include "books/ContentsLists.hpp"
#include "books/XmlTree.hpp"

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

/// The cells of a table row: "| a | b |" → {"a", "b"}.
std::vector<std::string> tableCells(std::string_view line) {
  std::string text = collapseSpaces(line);
  if (text.starts_with('|')) text.erase(0, 1);
  if (text.ends_with('|')) text.pop_back();
  std::vector<std::string> cells;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('|', start), text.size());
    cells.push_back(collapseSpaces(std::string_view(text).substr(start, end - start)));
    start = end + 1;
  }
  return cells;
}

/// A table's delimiter row: "|---|:--:|", "--- | ---".
bool isDelimiterRow(std::string_view line) {
  const std::string text = collapseSpaces(line);
  if (text.find('-') == std::string::npos || text.find_first_not_of("|-: ") != std::string::npos) return false;
  for (const std::string& cell : tableCells(text)) {
    if (cell.find('-') == std::string::npos) return false;
  }
  return text.find('|') != std::string::npos;
}

/// A paragraph that is a pipe table (lines before its header row stay a
/// paragraph of their own), spoken row by row with the header's labels:
/// "Name: Ada. Born: 1815."; nothing when it is no table (a table whose
/// cells are empty, or pictures, gives no rows).
std::optional<std::vector<std::string>> tableRows(std::string_view paragraph) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= paragraph.size()) {
    const std::size_t end = std::min(paragraph.find('\n', start), paragraph.size());
    lines.push_back(paragraph.substr(start, end - start));
    start = end + 1;
  }
  std::size_t delimiter = 1;
  while (delimiter < lines.size() && !isDelimiterRow(lines[delimiter])) ++delimiter;
  if (delimiter >= lines.size() || lines[delimiter - 1].find('|') == std::string_view::npos) return std::nullopt;
  std::vector<std::string> rows;
  std::string before;
  for (std::size_t i = 0; i + 1 < delimiter; ++i) before += std::string(lines[i]) + " ";
  if (std::string text = collapseSpaces(before); !text.empty()) rows.push_back(std::move(text));
  const std::vector<std::string> labels = tableCells(lines[delimiter - 1]);
  for (std::size_t i = delimiter + 1; i < lines.size(); ++i) {
    const std::vector<std::string> cells = tableCells(lines[i]);
    std::string row;
    for (std::size_t c = 0; c < cells.size(); ++c) {
      if (cells[c].empty()) continue;
      std::string item = c < labels.size() && !labels[c].empty() ? labels[c] + ": " + cells[c] : cells[c];
      if (!item.ends_with('.') && !item.ends_with('!') && !item.ends_with('?')) item += '.';
      row += (row.empty() ? "" : " ") + item;
    }
    if (!row.empty()) rows.push_back(std::move(row));
  }
  return rows;
}

/// Whether `paragraph` is nothing but one link to a place in the book
/// ("[Usage](#usage)", "[1. Disclaimer](pr01.html#disclaimer)").
bool isInnerLinkParagraph(cmark_node* paragraph) {
  cmark_node* link = cmark_node_first_child(paragraph);
  const char* url = link ? cmark_node_get_url(link) : nullptr;
  if (!link || cmark_node_get_type(link) != CMARK_NODE_LINK || !url || !isInnerLink(url)) return false;
  for (cmark_node* after = cmark_node_next(link); after; after = cmark_node_next(after)) {
    const char* literal = cmark_node_get_literal(after);
    const bool space = cmark_node_get_type(after) == CMARK_NODE_SOFTBREAK ||
                       (cmark_node_get_type(after) == CMARK_NODE_TEXT && literal && !hasText(literal));
    if (!space) return false;
  }
  return true;
}

/// Whether `list` is a contents list: each of its items (and of the lists
/// in them) is one link to a place in the book ("[Usage](#usage)").
/// Looks at each node below `list` once.
bool isContentsList(cmark_node* list) {
  std::unique_ptr<cmark_iter, IteratorFree> iterator(cmark_iter_new(list));
  bool anyLink = false;
  for (cmark_event_type event; (event = cmark_iter_next(iterator.get())) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(iterator.get());
    if (event != CMARK_EVENT_ENTER) continue;
    const cmark_node_type type = cmark_node_get_type(node);
    if (type == CMARK_NODE_LIST || type == CMARK_NODE_ITEM) continue;
    if (type != CMARK_NODE_PARAGRAPH || !isInnerLinkParagraph(node)) return false;
    anyLink = true;
    cmark_iter_reset(iterator.get(), node, CMARK_EVENT_EXIT);
  }
  return anyLink;
}

/// A block quote's alert mark as GitHub writes it ("[!IMPORTANT]"), as the
/// label a listener hears ("Important:"); none for other text.
std::optional<std::string> alertLabel(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> alerts = {
      {{"[!NOTE]", "Note:"}, {"[!TIP]", "Tip:"}, {"[!IMPORTANT]", "Important:"}, {"[!WARNING]", "Warning:"},
       {"[!CAUTION]", "Caution:"}}};
  for (const auto& [mark, label] : alerts) {
    if (text.size() >= mark.size() && asciiLower(text.substr(0, mark.size())) == asciiLower(mark)) {
      return std::string(label);
    }
  }
  return std::nullopt;
}

/// The blocks of a raw HTML block: its visible text, as a web page's.
Outcome<std::vector<Block>> htmlBlocks(const char* literal, BookBudget& budget) {
  if (!literal || !hasText(literal)) return std::vector<Block>{};
  auto document = parseHtml(literal, "an HTML block of the Markdown", budget);
  if (!document) return budget.overrun() ? Outcome<std::vector<Block>>(Failure{*budget.overrun()}) : std::vector<Block>{};
  const xmlNode* root = xmlDocGetRootElement(document->get());
  std::vector<Block> blocks;
  for (Block& block : blocksFromHtml(root)) {
    if (hasText(block.text)) blocks.push_back(std::move(block));
  }
  return blocks;
}

/// Headings and paragraphs of `document` in order, with the spoken text of
/// their inline content: literal text, code spans, link texts, and the alt
/// texts of images that are not links (badges are). Raw HTML blocks give
/// their visible text; a list of links to places in the book, or several
/// paragraphs of one such link each (with a "Contents" line before them),
/// and a block quote's alert mark are not read. Walks cmark's tree with its iterator,
/// so any depth the budget allows costs no stack.
Outcome<std::vector<Block>> collectBlocks(cmark_node* document, BookBudget& budget) {
  std::vector<Block> blocks;
  std::vector<bool> entries;  // for each block, whether it is one link to a place in the book
  std::unique_ptr<cmark_iter, IteratorFree> iterator(cmark_iter_new(document));
  std::size_t depth = 0;
  cmark_node* block = nullptr;  // the heading or paragraph being read
  std::string text;
  std::size_t lists = 0;           // lists open around this point
  auto add = [&](Block added, bool entry = false) -> Outcome<> {
    if (auto charged = budget.chargeText(added.text.size()); !charged) return Failure{charged.reason()};
    blocks.push_back(std::move(added));
    entries.push_back(entry);
    return Ok{};
  };
  for (cmark_event_type event; (event = cmark_iter_next(iterator.get())) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(iterator.get());
    const cmark_node_type type = cmark_node_get_type(node);
    if (event == CMARK_EVENT_EXIT) {
      --depth;
      if (type == CMARK_NODE_LIST) --lists;
      if (node != block) continue;
      block = nullptr;
      if (type == CMARK_NODE_PARAGRAPH) {
        if (std::optional<std::vector<std::string>> rows = tableRows(text)) {
          for (std::string& row : *rows) {
            if (auto added = add({0, std::move(row)}); !added) return Failure{added.reason()};
          }
          continue;
        }
        if (cmark_node_get_type(cmark_node_parent(node)) == CMARK_NODE_BLOCK_QUOTE &&
            cmark_node_first_child(cmark_node_parent(node)) == node) {
          const std::string said = collapseSpaces(text);
          if (const auto label = alertLabel(said)) text = *label + said.substr(said.find(']') + 1);
        }
      }
      std::string spoken = collapseSpaces(text);
      if (spoken.empty()) continue;
      const int level = type == CMARK_NODE_HEADING ? cmark_node_get_heading_level(node) : 0;
      const bool entry = type == CMARK_NODE_PARAGRAPH && isInnerLinkParagraph(node);
      if (auto added = add({level, std::move(spoken)}, entry); !added) return Failure{added.reason()};
      continue;
    }
    if (hasExit(node)) {
      if (auto deep = budget.checkNesting(++depth, "the Markdown"); !deep) return Failure{deep.reason()};
    }
    if (block) {
      if (type == CMARK_NODE_TEXT || type == CMARK_NODE_CODE) {
        if (const char* literal = cmark_node_get_literal(node)) text += literal;
      } else if (type == CMARK_NODE_SOFTBREAK || type == CMARK_NODE_LINEBREAK) {
        text += '\n';  // kept for telling tables; spoken as a space
      } else if (type == CMARK_NODE_IMAGE && cmark_node_get_type(cmark_node_parent(node)) == CMARK_NODE_LINK) {
        cmark_iter_reset(iterator.get(), node, CMARK_EVENT_EXIT);  // a badge: its alt text is not read
        --depth;
      }
    } else if (isBlockOfText(type)) {
      block = node;
      text.clear();
    } else if (type == CMARK_NODE_HTML_BLOCK) {
      auto html = htmlBlocks(cmark_node_get_literal(node), budget);
      if (!html) return Failure{html.reason()};
      for (Block& added : *html) {
        if (auto charged = add(std::move(added)); !charged) return Failure{charged.reason()};
      }
    } else if (type == CMARK_NODE_LIST && lists == 0 && isContentsList(node)) {
      if (!blocks.empty() && isContentsLabel(blocks.back().text)) {
        blocks.pop_back();
        entries.pop_back();
      }
      cmark_iter_reset(iterator.get(), node, CMARK_EVENT_EXIT);  // a contents list
      --depth;
    } else if (!isReadContainer(type) && hasExit(node)) {
      cmark_iter_reset(iterator.get(), node, CMARK_EVENT_EXIT);  // its blocks are not read
      --depth;
    } else if (type == CMARK_NODE_LIST) {
      ++lists;
    }
  }
  // Paragraphs of one link each, several in a row: a contents list too.
  const std::vector<bool> contents = contentsRuns(blocks, entries);
  std::vector<Block> kept;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (!contents[i]) kept.push_back(std::move(blocks[i]));
  }
  return kept;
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

/// What a front-matter block says about the book.
struct FrontMatter {
  std::string title;
  std::optional<std::string> author;
};

/// A YAML scalar without its quotes.
std::string unquoted(std::string_view value) {
  std::string text = collapseSpaces(value);
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front()) {
    text = text.substr(1, text.size() - 2);
  }
  return text;
}

/// Splits off a leading "---" ... "---" (or "...") front-matter block;
/// returns its title and author ("author: A" or a list of "- A" lines).
FrontMatter stripFrontMatter(std::string_view& source) {
  if (!source.starts_with("---\n")) return {};
  FrontMatter matter;
  std::vector<std::string> authors;
  bool inAuthors = false;
  std::size_t start = 4;
  while (start < source.size()) {
    const std::size_t end = std::min(source.find('\n', start), source.size());
    const std::string_view line = source.substr(start, end - start);
    if (line == "---" || line == "...") {
      source.remove_prefix(std::min(end + 1, source.size()));
      std::string joined;
      for (const std::string& name : authors) joined += (joined.empty() ? "" : ", ") + name;
      if (!joined.empty()) matter.author = joined;
      return matter;
    }
    if (inAuthors && collapseSpaces(line).starts_with("- ")) {
      if (std::string name = unquoted(collapseSpaces(line).substr(2)); !name.empty()) authors.push_back(name);
    } else {
      inAuthors = false;
    }
    if (line.starts_with("title:")) matter.title = unquoted(line.substr(6));
    if (line.starts_with("author:")) {
      if (std::string name = unquoted(line.substr(7)); !name.empty()) {
        authors.push_back(name);
      } else {
        inAuthors = true;
      }
    }
    start = end + 1;
  }
  return {};  // no closing line: not front matter after all
}

}  // namespace

Outcome<std::vector<Chapter>> chaptersFromMarkdown(std::string_view source, const std::string& fallbackTitle,
                                                   BookBudget& budget, std::string* bookTitle,
                                                   std::optional<std::string>* author) {
  const FrontMatter matter = stripFrontMatter(source);
  if (author) *author = matter.author;
  const std::string title = matter.title.empty() ? fallbackTitle : matter.title;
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
  auto chapters = chaptersFromMarkdown(*text, bookTitleFromPath(path), budget, &book.title, &book.author);
  if (!chapters) return Failure{chapters.reason()};
  book.chapters = std::move(*chapters);
  return book;
}

}  // namespace kestrune::app
