#include "books/DocxReader.hpp"

#include <map>

#include "books/Chapters.hpp"
#include "books/TextCleanup.hpp"
#include "books/XmlTree.hpp"
#include "books/ZipArchive.hpp"

namespace kestrune::app {
namespace {

/// A paragraph style's role: a heading level (1..9), the document title, or
/// body text.
struct StyleRole {
  int headingLevel = 0;
  bool title = false;
};

/// "heading 2" / "Heading2" → 2; anything else → 0.
int headingLevelOf(std::string_view name) {
  const std::string lower = asciiLower(name);
  std::string_view rest = lower;
  if (!rest.starts_with("heading")) return 0;
  rest.remove_prefix(7);
  if (rest.starts_with(' ')) rest.remove_prefix(1);
  if (rest.size() != 1 || rest[0] < '1' || rest[0] > '9') return 0;
  return rest[0] - '0';
}

StyleRole roleOf(std::string_view styleIdOrName) {
  return {headingLevelOf(styleIdOrName), asciiLower(styleIdOrName) == "title"};
}

/// Roles by style id, from the names given in styles.xml (ids of localised
/// documents are not "Heading1", their names are).
/// A document without (readable) styles has none; a budget passed while
/// reading them ends the book (readBook reports it).
std::map<std::string, StyleRole> readStyles(ZipArchive& zip, BookBudget& budget) {
  std::map<std::string, StyleRole> roles;
  auto bytes = zip.read("word/styles.xml", budget);
  if (!bytes) return roles;
  auto styles = parseXml(*bytes, "word/styles.xml", budget);
  if (!styles) return roles;
  for (const xmlNode* style = xmlDocGetRootElement(styles->get())->children; style; style = style->next) {
    if (localName(style) != "style") continue;
    const xmlNode* name = findElement(style->children, "name");
    StyleRole role = roleOf(name ? attribute(name, "val") : "");
    if (const xmlNode* outline = findElement(style->children, "outlineLvl"); outline && !role.headingLevel) {
      const std::string level = attribute(outline, "val");
      if (level.size() == 1 && level[0] >= '0' && level[0] <= '8') role.headingLevel = level[0] - '0' + 1;
    }
    roles[attribute(style, "styleId")] = role;
  }
  return roles;
}

/// The text of one w:p: runs' text, tabs and breaks; deleted text and field
/// codes are not read.
void paragraphText(const xmlNode* node, std::string& out) {
  walkTree(
      node,
      [&](const xmlNode* at) {
        const std::string_view name = localName(at);
        if (name == "t") {
          out += textContent(at);
          return false;
        }
        if (name == "tab" || name == "br" || name == "cr") {
          out += ' ';
          return false;
        }
        if (name == "noBreakHyphen") {
          out += '-';
          return false;
        }
        return name != "delText" && name != "instrText" && name != "pPr" && name != "rPr";
      },
      [](const xmlNode*) {});
}

class BodyWalker {
 public:
  explicit BodyWalker(const std::map<std::string, StyleRole>& styles) : styles_(styles) {}

  void walk(const xmlNode* node) {
    walkTree(
        node,
        [&](const xmlNode* at) {
          if (localName(at) != "p") return true;
          paragraph(at);
          return false;
        },
        [](const xmlNode*) {});
  }

  std::vector<Block> blocks;
  std::string documentTitle;

 private:
  void paragraph(const xmlNode* p) {
    std::string raw;
    paragraphText(p->children, raw);
    std::string text = collapseSpaces(raw);
    if (text.empty()) return;
    StyleRole role;
    if (const xmlNode* properties = findElement(p->children, "pPr")) {
      if (const xmlNode* style = findElement(properties->children, "pStyle")) {
        const std::string id = attribute(style, "val");
        const auto known = styles_.find(id);
        role = known != styles_.end() ? known->second : roleOf(id);
      }
      if (const xmlNode* outline = findElement(properties->children, "outlineLvl")) {
        const std::string level = attribute(outline, "val");
        if (level.size() == 1 && level[0] >= '0' && level[0] <= '8') role.headingLevel = level[0] - '0' + 1;
      }
    }
    if (role.title) {
      if (documentTitle.empty()) documentTitle = text;
      return;
    }
    blocks.push_back({role.headingLevel, std::move(text)});
  }

  const std::map<std::string, StyleRole>& styles_;
};

}  // namespace

Outcome<Book> readDocx(const std::string& path, BookBudget& budget) {
  auto zip = ZipArchive::open(path);
  if (!zip) return Failure{zip.reason()};
  auto bytes = zip->read("word/document.xml", budget);
  if (!bytes) return Failure{"not a valid Word document: " + bytes.reason()};
  auto document = parseXml(*bytes, "word/document.xml", budget);
  if (!document) return Failure{"not a valid Word document: " + document.reason()};
  bytes->clear();
  bytes->shrink_to_fit();
  const auto styles = readStyles(*zip, budget);
  if (budget.overrun()) return Failure{*budget.overrun()};
  BodyWalker walker(styles);
  const xmlNode* body = findElement(xmlDocGetRootElement(document->get()), "body");
  if (body) walker.walk(body->children);
  std::size_t text = walker.documentTitle.size();
  for (const Block& block : walker.blocks) text += block.text.size();
  if (auto charged = budget.chargeText(text); !charged) return Failure{charged.reason()};
  const std::string title = walker.documentTitle.empty() ? bookTitleFromPath(path) : walker.documentTitle;
  Book book;
  book.chapters = chaptersFromBlocks(walker.blocks, title, &book.title);
  return book;
}

}  // namespace kestrune::app
