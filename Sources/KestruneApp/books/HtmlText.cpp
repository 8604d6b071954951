#include "books/HtmlText.hpp"

#include <algorithm>
#include <array>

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

class Collector {
 public:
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
    if (name == "br") {
      paragraph_ += ' ';
      return false;
    }
    if (!isInline(name)) flush();
    markAnchor(attribute(node, "id"));
    if (name == "a") markAnchor(attribute(node, "name"));
    if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') {
      bool linked = false;  // a heading that is a link is an entry of a contents list
      walkTree(
          node->children,
          [&](const xmlNode* inner) {
            if (inner->type != XML_ELEMENT_NODE) return false;
            markAnchor(attribute(inner, "id"));
            const std::string href = attribute(inner, "href");
            linked = linked || (localName(inner) == "a" && !href.empty() && !href.starts_with('#'));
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
      return false;
    }
    // A number that links within the page is a paragraph number or a note
    // mark, not words of the text.
    if (name == "a" && attribute(node, "href").starts_with('#') && isNumber(collapseSpaces(textContent(node)))) {
      return false;
    }
    if (name == "a" && !attribute(node, "href").empty()) {
      ++linkDepth_;
      ++text_.links;
    }
    return true;
  }

  /// After the children of an element entered.
  void leave(const xmlNode* node) {
    const std::string name = asciiLower(localName(node));
    if (name == "a" && linkDepth_ > 0 && !attribute(node, "href").empty()) --linkDepth_;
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

  void addText(std::string_view text) {
    paragraph_ += text;
    const std::size_t bytes = collapseSpaces(text).size();
    text_.textBytes += bytes;
    paragraphBytes_ += bytes;
    if (linkDepth_ > 0) {
      text_.linkBytes += bytes;
      paragraphLinkBytes_ += bytes;
    }
  }

  void markAnchor(const std::string& id) {
    if (!id.empty()) text_.anchors.emplace(id, text_.blocks.size());
  }

  void flush() {
    if (std::string text = collapseSpaces(paragraph_); !text.empty()) {
      text_.blocks.push_back({0, std::move(text)});
      text_.linkOnly.push_back(paragraphLinkBytes_ == paragraphBytes_);
    }
    paragraph_.clear();
    paragraphBytes_ = 0;
    paragraphLinkBytes_ = 0;
  }

  HtmlText text_;
  std::string paragraph_;
  int linkDepth_ = 0;
  std::size_t paragraphBytes_ = 0;      // text in paragraph_
  std::size_t paragraphLinkBytes_ = 0;  // of it, link text
};

}  // namespace

HtmlText readHtmlText(const xmlNode* root) {
  Collector collector;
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
