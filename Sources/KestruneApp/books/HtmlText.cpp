#include "books/HtmlText.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "books/ContentsLists.hpp"
#include "books/TextCleanup.hpp"
#include "books/XmlTree.hpp"

namespace kestrune::app {
namespace {

bool isOneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool isInline(std::string_view name) {
  return isOneOf(name, {"a",   "abbr", "b",   "bdi",  "bdo",  "cite",  "code",   "data",   "dfn", "em",  "i",
                        "kbd", "mark", "q",   "s",    "samp", "small", "span",   "strong", "sub", "sup", "time",
                        "u",   "var",  "wbr", "font", "big",  "tt",    "strike", "ins",    "del"});
}

bool isNumber(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool hasWord(std::string_view list, std::string_view word) {
  std::size_t start = 0;
  while (start < list.size()) {
    const std::size_t end = std::min(list.find(' ', start), list.size());
    if (list.substr(start, end - start) == word) return true;
    start = end + 1;
  }
  return false;
}

/// A footnote or endnote (EPUB 3 semantics or ARIA roles).
bool isNote(const xmlNode* node) {
  const std::string type = attribute(node, "type");
  const std::string role = attribute(node, "role");
  return hasWord(type, "footnote") || hasWord(type, "endnote") || hasWord(type, "rearnote") ||
         role == "doc-footnote" || role == "doc-endnote";
}

/// The notes of the document that it cites itself, by id, each as one line
/// of text without the link back to where it is cited ("↩︎").
std::map<std::string, std::string> collectNotes(const xmlNode* root) {
  std::map<std::string, std::string> notes;
  std::set<std::string> cited;
  walkTree(
      root,
      [&](const xmlNode* node) {
        if (node->type != XML_ELEMENT_NODE) return false;
        if (const std::string href = attribute(node, "href"); href.starts_with('#')) cited.insert(href.substr(1));
        if (!isNote(node) || attribute(node, "id").empty()) return true;
        std::string text = collapseSpaces(textContent(node));
        for (std::string_view back : {"\xEF\xB8\x8E", "\xE2\x86\xA9"}) {  // variation selector, then the arrow
          while (text.ends_with(back)) text = collapseSpaces(text.substr(0, text.size() - back.size()));
        }
        if (!text.empty()) notes.emplace(attribute(node, "id"), std::move(text));
        return false;
      },
      [](const xmlNode*) {});
  std::erase_if(notes, [&](const auto& note) { return !cited.count(note.first); });
  return notes;
}

class Collector {
 public:
  explicit Collector(std::map<std::string, std::string> notes) : notes_(std::move(notes)) {}

  /// Whether to go into `node`'s children.
  bool enter(const xmlNode* node) {
    if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
      if (node->content) addText(reinterpret_cast<const char*>(node->content));
      return false;
    }
    if (node->type != XML_ELEMENT_NODE) return false;
    const std::string name = asciiLower(localName(node));
    if (isOneOf(name, {"script", "style", "head", "rt", "rp", "template", "noscript", "nav"}) || isNavigation(node)) {
      return false;
    }
    // A page-break mark holds the printed page's number: no words of the text.
    if (attribute(node, "type").find("pagebreak") != std::string::npos ||
        asciiLower(attribute(node, "role")) == "doc-pagebreak") {
      return false;
    }
    // Notes are read after the paragraph citing them, not where they stand.
    if (isNote(node) && notes_.count(attribute(node, "id"))) return false;
    if (name == "a") {
      const std::string href = attribute(node, "href");
      if (const auto note = href.starts_with('#') ? notes_.find(href.substr(1)) : notes_.end(); note != notes_.end()) {
        // A note cited again was read after its first citation.
        if (notesRead_.insert(note->first).second) cited_.push_back(note->second);
        return false;
      }
    }
    if (name == "br") {
      paragraph_ += ' ';
      return false;
    }
    if (name == "pre" && isListing(node)) {
      // A code listing: a fenced block, which speech replaces with a short cue.
      flush();
      std::string listing = textContent(node);
      text_.textBytes += listing.size();
      std::erase(listing, '\r');
      for (std::size_t blank = listing.find("\n\n"); blank != std::string::npos; blank = listing.find("\n\n", blank)) {
        listing.erase(blank, 1);
      }
      text_.blocks.push_back({0, "```\n" + listing + "\n```"});
      text_.linkOnly.push_back(false);
      return false;
    }
    if (!isInline(name)) flush();
    markAnchor(attribute(node, "id"));
    if (name == "a") markAnchor(attribute(node, "name"));
    if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') {
      bool linked = false;  // a heading that is a link is an entry of a contents list
      bool innerOnly = true;  // ...and all its links point into the book
      walkTree(
          node->children,
          [&](const xmlNode* inner) {
            if (inner->type != XML_ELEMENT_NODE) return false;
            markAnchor(attribute(inner, "id"));
            const std::string href = attribute(inner, "href");
            if (localName(inner) == "a" && !href.empty() && !href.starts_with('#')) {
              linked = true;
              innerOnly = innerOnly && isInnerLink(href);
            }
            return true;
          },
          [](const xmlNode*) {});
      std::string heading = collapseSpaces(textContent(node));
      // A permalink mark after the heading ("Title¶") is no word.
      while (heading.ends_with("\xC2\xB6")) heading = collapseSpaces(heading.substr(0, heading.size() - 2));
      text_.textBytes += heading.size();
      if (linked) {
        text_.linkBytes += heading.size();
        ++text_.links;
      }
      text_.blocks.push_back({name[1] - '0', std::move(heading)});
      text_.linkOnly.push_back(linked);
      text_.innerLinkOnly.push_back(linked && innerOnly);
      text_.innerLinkTexts.emplace_back();
      return false;
    }
    // A number that links within the page is a paragraph number or a note
    // mark, not words of the text.
    if (name == "a" && attribute(node, "href").starts_with('#') && isNumber(collapseSpaces(textContent(node)))) {
      return false;
    }
    if (name == "a" && !attribute(node, "href").empty()) {
      if (linkDepth_++ == 0) {
        innerLink_ = isInnerLink(attribute(node, "href"));
        linkStart_ = paragraph_.size();
      }
      ++text_.links;
    }
    return true;
  }

  /// After the children of an element entered.
  void leave(const xmlNode* node) {
    const std::string name = asciiLower(localName(node));
    if (name == "a" && linkDepth_ > 0 && !attribute(node, "href").empty() && --linkDepth_ == 0 && innerLink_) {
      paragraphLinkTexts_.push_back(collapseSpaces(std::string_view(paragraph_).substr(std::min(linkStart_, paragraph_.size()))));
    }
    if (!isInline(name)) flush();
  }

  HtmlText take() {
    flush();
    return std::move(text_);
  }

 private:
  /// Page navigation and the page footer: a sidebar's "Navigation" heading
  /// or a copyright line is no part of the book.
  static bool isNavigation(const xmlNode* node) {
    const std::string role = asciiLower(attribute(node, "role"));
    return role == "navigation" || role == "contentinfo" || role == "search" || role == "doc-toc";
  }

  /// A <pre> that holds code: with a <code> inside, or a class (its own or
  /// its parent's) that says so. Other preformatted text (verse) is read.
  static bool isListing(const xmlNode* node) {
    for (const xmlNode* at : {node, static_cast<const xmlNode*>(node->parent)}) {
      if (at == nullptr || at->type != XML_ELEMENT_NODE) continue;
      const std::string classes = asciiLower(attribute(at, "class"));
      for (std::string_view hint : {"highlight", "code", "listing", "literal", "screen", "source", "sh_"}) {
        if (classes.find(hint) != std::string::npos) return true;
      }
    }
    return findElement(node->children, "code") != nullptr;
  }

  void addText(std::string_view text) {
    paragraph_ += text;
    const std::size_t bytes = collapseSpaces(text).size();
    text_.textBytes += bytes;
    paragraphBytes_ += bytes;
    if (linkDepth_ > 0) {
      text_.linkBytes += bytes;
      paragraphLinkBytes_ += bytes;
      if (innerLink_) paragraphInnerLinkBytes_ += bytes;
    }
  }

  void markAnchor(const std::string& id) {
    if (!id.empty()) text_.anchors.emplace(id, text_.blocks.size());
  }

  void flush() {
    if (std::string text = collapseSpaces(paragraph_); !text.empty()) {
      text_.blocks.push_back({0, std::move(text)});
      const bool innerLinkOnly = paragraphInnerLinkBytes_ == paragraphBytes_;
      text_.linkOnly.push_back(paragraphLinkBytes_ == paragraphBytes_);
      text_.innerLinkOnly.push_back(innerLinkOnly);
      text_.innerLinkTexts.push_back(innerLinkOnly ? std::move(paragraphLinkTexts_) : std::vector<std::string>{});
    }
    paragraphLinkTexts_.clear();
    paragraph_.clear();
    linkStart_ = 0;
    paragraphBytes_ = 0;
    paragraphLinkBytes_ = 0;
    paragraphInnerLinkBytes_ = 0;
    for (std::string& note : cited_) {
      text_.textBytes += note.size();
      text_.blocks.push_back({0, "Note: " + std::move(note)});
      text_.linkOnly.push_back(false);
      text_.innerLinkOnly.push_back(false);
      text_.innerLinkTexts.emplace_back();
    }
    cited_.clear();
  }

  HtmlText text_;
  std::string paragraph_;
  std::map<std::string, std::string> notes_;  // by id
  std::vector<std::string> cited_;            // notes cited in the paragraph being read
  std::set<std::string> notesRead_;           // ids of the notes cited so far
  int linkDepth_ = 0;
  bool innerLink_ = false;                   // the outermost open link points into the book
  std::size_t linkStart_ = 0;                // where its text begins in paragraph_
  std::vector<std::string> paragraphLinkTexts_;  // texts of the links into the book in paragraph_
  std::size_t paragraphBytes_ = 0;           // text in paragraph_
  std::size_t paragraphLinkBytes_ = 0;       // of it, link text
  std::size_t paragraphInnerLinkBytes_ = 0;  // of that, text of links into the book
};

}  // namespace

HtmlText readHtmlText(const xmlNode* root) {
  Collector collector(collectNotes(root));
  walkTree(
      root, [&](const xmlNode* node) { return collector.enter(node); },
      [&](const xmlNode* node) { collector.leave(node); });
  return collector.take();
}

std::vector<Block> blocksFromHtml(const xmlNode* root) { return readHtmlText(root).blocks; }

bool isContentsPage(const HtmlText& text) {
  return text.links >= 3 && text.textBytes > 0 && text.linkBytes * 10 >= text.textBytes * 7;
}

}  // namespace kestrune::app
