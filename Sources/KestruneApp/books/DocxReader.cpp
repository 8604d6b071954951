#include "books/DocxReader.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "books/Chapters.hpp"
#include "books/TextCleanup.hpp"
#include "books/ContentsLists.hpp"
#include "books/XmlTree.hpp"
#include "books/ZipArchive.hpp"

namespace kestrune::app {
namespace {

/// A paragraph style's role: a heading level (1..9), the document title, or
/// body text.
struct StyleRole {
  int headingLevel = 0;
  bool title = false;
  bool contents = false;  // an entry or the heading of a table of contents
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

/// "toc 1", "TOC1", "Contents 2", "TOC Heading", "Contents Heading".
bool isContentsStyle(std::string_view name) {
  const std::string lower = asciiLower(name);
  return lower.starts_with("toc") || lower.starts_with("contents");
}

StyleRole roleOf(std::string_view styleIdOrName) {
  return {headingLevelOf(styleIdOrName), asciiLower(styleIdOrName) == "title", isContentsStyle(styleIdOrName)};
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

/// Notes by id (footnotes and endnotes have separate numbering).
using Notes = std::map<std::string, std::string>;

bool isContentsField(std::string_view instruction) {
  const std::string field = collapseSpaces(instruction);
  return field == "TOC" || field.starts_with("TOC ");
}

/// Whether `sdt` is a content control holding a table of contents.
bool isContentsControl(const xmlNode* sdt) {
  const xmlNode* properties = findElement(sdt->children, "sdtPr");
  const xmlNode* gallery = properties ? findElement(properties->children, "docPartGallery") : nullptr;
  return gallery && asciiLower(attribute(gallery, "val")).find("table of contents") != std::string::npos;
}

/// The paragraphs of a body (or of notes) in reading order, with the notes
/// they cite after them.
class BodyWalker {
 public:
  BodyWalker(const std::map<std::string, StyleRole>& styles, const Notes& footnotes, const Notes& endnotes)
      : styles_(styles), footnotes_(footnotes), endnotes_(endnotes) {}

  void walk(const xmlNode* node) {
    walkTree(
        node,
        [&](const xmlNode* at) {
          const std::string_view name = localName(at);
          if (name == "sdt" && isContentsControl(at)) return false;
          if (name != "p") return true;
          paragraph(at);
          return false;
        },
        [](const xmlNode*) {});
  }

  /// The text of one w:p: runs' text, tabs and breaks; deleted text, field
  /// codes and the results of table-of-contents fields are not read. Notes
  /// cited are added to `cited`.
  std::string paragraphText(const xmlNode* p, std::vector<std::string>* cited) {
    std::string out;
    innerLinkBytes_ = 0;
    int innerLinks = 0;  // links to bookmarks of the document open around this point
    walkTree(
        p->children,
        [&](const xmlNode* at) {
          const std::string_view name = localName(at);
          if (name == "hyperlink" && !attribute(at, "anchor").empty()) ++innerLinks;
          if (name == "fldChar") {
            const std::string type = attribute(at, "fldCharType");
            if (type == "begin") fields_.push_back(false);
            if (type == "end" && !fields_.empty()) fields_.pop_back();
            return false;
          }
          if (name == "instrText") {
            if (!fields_.empty() && isContentsField(textContent(at))) fields_.back() = true;
            return false;
          }
          if (name == "fldSimple" && isContentsField(attribute(at, "instr"))) return false;
          if (inContentsField()) return name != "t";
          if ((name == "footnoteReference" || name == "endnoteReference") && cited) {
            const Notes& notes = name == "footnoteReference" ? footnotes_ : endnotes_;
            const std::string id = (name == "footnoteReference" ? "f" : "e") + attribute(at, "id");
            const auto note = notes.find(attribute(at, "id"));
            // A note cited again was read after its first citation.
            if (note != notes.end() && notesRead_.insert(id).second) cited->push_back(note->second);
            return false;
          }
          if (name == "t") {
            const std::string text = textContent(at);
            out += text;
            if (innerLinks > 0) innerLinkBytes_ += visibleBytes(text);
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
          return name != "delText" && name != "pPr" && name != "rPr";
        },
        [&](const xmlNode* at) {
          if (localName(at) == "hyperlink" && !attribute(at, "anchor").empty()) --innerLinks;
        });
    return collapseSpaces(out);
  }

  std::vector<Block> blocks;
  /// For each block, whether it is nothing but links to bookmarks of the
  /// document (an entry of a contents list written as links).
  std::vector<bool> innerLinkOnly;
  std::string documentTitle;

 private:
  bool inContentsField() const { return std::find(fields_.begin(), fields_.end(), true) != fields_.end(); }

  void paragraph(const xmlNode* p) {
    std::vector<std::string> cited;
    std::string text = paragraphText(p, &cited);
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
    if (role.contents) return;
    if (role.title) {
      if (documentTitle.empty()) documentTitle = text;
      return;
    }
    if (!text.empty()) {
      innerLinkOnly.push_back(role.headingLevel == 0 && innerLinkBytes_ == visibleBytes(text));
      blocks.push_back({role.headingLevel, std::move(text)});
    }
    for (std::string& note : cited) {
      innerLinkOnly.push_back(false);
      blocks.push_back({0, "Note: " + std::move(note)});
    }
  }

  /// Bytes of `text` other than spaces.
  static std::size_t visibleBytes(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return c != ' '; }));
  }

  const std::map<std::string, StyleRole>& styles_;
  const Notes& footnotes_;
  const Notes& endnotes_;
  std::vector<bool> fields_;  // fields open at this point, true for a table of contents
  std::set<std::string> notesRead_;  // "f" or "e" and the id of each note cited so far
  std::size_t innerLinkBytes_ = 0;   // of the paragraph last read, visible bytes in links to bookmarks
};

/// The notes of `member` ("word/footnotes.xml", "word/endnotes.xml") by id,
/// each as one paragraph; none when the part is missing.
Notes readNotes(ZipArchive& zip, const std::string& member, std::string_view element, BookBudget& budget) {
  Notes notes;
  auto bytes = zip.read(member, budget);
  if (!bytes) return notes;
  auto document = parseXml(*bytes, member, budget);
  if (!document) return notes;
  const std::map<std::string, StyleRole> noStyles;
  const Notes noNotes;  // notes cite no notes
  BodyWalker walker(noStyles, noNotes, noNotes);
  for (const xmlNode* note = xmlDocGetRootElement(document->get())->children; note; note = note->next) {
    // Separators between the text and its notes are not notes.
    if (localName(note) != element || !attribute(note, "type").empty()) continue;
    std::string text;
    walkTree(
        note->children,
        [&](const xmlNode* at) {
          if (localName(at) != "p") return true;
          if (std::string paragraph = walker.paragraphText(at, nullptr); !paragraph.empty()) {
            text += (text.empty() ? "" : " ") + paragraph;
          }
          return false;
        },
        [](const xmlNode*) {});
    if (!text.empty()) notes[attribute(note, "id")] = std::move(text);
  }
  return notes;
}

/// Title and creator from the core properties (docProps/core.xml).
void readCoreProperties(ZipArchive& zip, BookBudget& budget, std::string& title, std::optional<std::string>& author) {
  auto bytes = zip.read("docProps/core.xml", budget);
  if (!bytes) return;
  auto document = parseXml(*bytes, "docProps/core.xml", budget);
  if (!document) return;
  const xmlNode* root = xmlDocGetRootElement(document->get());
  if (const xmlNode* node = findElement(root, "title")) title = collapseSpaces(textContent(node));
  if (const xmlNode* node = findElement(root, "creator")) {
    if (std::string name = collapseSpaces(textContent(node)); !name.empty()) author = std::move(name);
  }
}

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
  const Notes footnotes = readNotes(*zip, "word/footnotes.xml", "footnote", budget);
  const Notes endnotes = readNotes(*zip, "word/endnotes.xml", "endnote", budget);
  Book book;
  std::string coreTitle;
  readCoreProperties(*zip, budget, coreTitle, book.author);
  if (budget.overrun()) return Failure{*budget.overrun()};
  BodyWalker walker(styles, footnotes, endnotes);
  const xmlNode* body = findElement(xmlDocGetRootElement(document->get()), "body");
  if (body) walker.walk(body->children);
  std::size_t text = walker.documentTitle.size();
  for (const Block& block : walker.blocks) text += block.text.size();
  if (auto charged = budget.chargeText(text); !charged) return Failure{charged.reason()};
  // A contents list written as links to the headings is not read.
  const std::vector<bool> contents = contentsRuns(walker.blocks, walker.innerLinkOnly);
  std::vector<Block> blocks;
  for (std::size_t i = 0; i < walker.blocks.size(); ++i) {
    if (!contents[i]) blocks.push_back(std::move(walker.blocks[i]));
  }
  std::string title = coreTitle.empty() ? walker.documentTitle : coreTitle;
  if (title.empty()) title = titlePageLine(blocks);
  if (title.empty()) title = bookTitleFromPath(path);
  book.chapters = chaptersFromBlocks(blocks, title, &book.title);
  if (!coreTitle.empty()) book.title = coreTitle;
  return book;
}

}  // namespace kestrune::app
