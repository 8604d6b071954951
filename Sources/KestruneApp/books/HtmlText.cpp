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

class Collector {
 public:
  /// Whether to go into `node`'s children.
  bool enter(const xmlNode* node) {
    if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
      if (node->content) paragraph_ += reinterpret_cast<const char*>(node->content);
      return false;
    }
    if (node->type != XML_ELEMENT_NODE) return false;
    const std::string name = asciiLower(localName(node));
    if (isOneOf(name, {"script", "style", "head", "rt", "rp", "template", "noscript"})) return false;
    if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') {
      flush();
      blocks_.push_back({name[1] - '0', collapseSpaces(textContent(node))});
      return false;
    }
    if (name == "br") {
      paragraph_ += ' ';
      return false;
    }
    if (!isInline(name)) flush();
    return true;
  }

  /// After the children of an element entered.
  void leave(const xmlNode* node) {
    if (!isInline(asciiLower(localName(node)))) flush();
  }

  std::vector<Block> take() {
    flush();
    return std::move(blocks_);
  }

 private:
  void flush() {
    if (std::string text = collapseSpaces(paragraph_); !text.empty()) blocks_.push_back({0, std::move(text)});
    paragraph_.clear();
  }

  std::vector<Block> blocks_;
  std::string paragraph_;
};

}  // namespace

std::vector<Block> blocksFromHtml(const xmlNode* root) {
  Collector collector;
  walkTree(
      root, [&](const xmlNode* node) { return collector.enter(node); },
      [&](const xmlNode* node) { collector.leave(node); });
  return collector.take();
}

}  // namespace kestrune::app
