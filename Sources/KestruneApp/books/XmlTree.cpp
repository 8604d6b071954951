#include "books/XmlTree.hpp"

#include <libxml/HTMLparser.h>
#include <libxml/entities.h>
#include <libxml/parser.h>

#include <climits>
#include <cstring>
#include <utility>
#include <vector>

namespace kestrune::app {
namespace {

/// libxml2 reports parse problems on stderr by default; the renderer's stderr
/// belongs to its progress lines.
void ignoreXmlMessage(void*, const char*, ...) {}

int checkedSize(std::string_view bytes) { return bytes.size() > INT_MAX ? INT_MAX : static_cast<int>(bytes.size()); }

/// Internal entities may add at most this much to a document beyond its own
/// size: their expansion stays linear in the input.
constexpr std::size_t entitySlack = 64 * 1024;

/// Charges a parse to the book's budget from inside libxml2's tree builder:
/// each callback is counted, then handed to the builder's own. Past a limit
/// the parser is stopped, so a document too deep or too large never grows
/// further. Lives in the parser context's _private, which libxml2 also gives
/// the contexts it makes for entity contents.
class ParseGuard {
 public:
  ParseGuard(BookBudget& budget, const std::string& what, xmlParserCtxtPtr context)
      : budget_(budget), what_(what), builder_(*context->sax) {
    context->_private = this;
    xmlSAXHandler& sax = *context->sax;
    sax.startElement = startElement;
    sax.endElement = endElement;
    sax.startElementNs = startElementNs;
    sax.endElementNs = endElementNs;
    sax.characters = characters;
    sax.ignorableWhitespace = ignorableWhitespace;
    sax.cdataBlock = cdataBlock;
    sax.reference = reference;
    sax.comment = comment;
    sax.processingInstruction = processingInstruction;
  }

  /// The budget's reason when this parse passed a limit.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  static ParseGuard* of(void* context) {
    return static_cast<ParseGuard*>(static_cast<xmlParserCtxtPtr>(context)->_private);
  }

  /// Counts `nodes` (and a level deeper for an element); false, with the
  /// parser stopped, when that passes a limit.
  bool charge(void* context, std::size_t nodes, bool element) {
    if (!failure_) {
      auto charged = budget_.chargeNodes(nodes, what_);
      if (charged && element) charged = budget_.checkNesting(++depth_, what_);
      if (!charged) failure_ = charged.reason();
    }
    if (failure_) xmlStopParser(static_cast<xmlParserCtxtPtr>(context));
    return !failure_;
  }

  /// An element closes (the HTML parser's recovery may close one it never
  /// reported open).
  void leave() {
    if (depth_ > 0) --depth_;
  }

  static std::size_t attributeCount(const xmlChar** attributes) {
    std::size_t count = 0;
    for (; attributes && attributes[0]; attributes += 2) ++count;
    return count;
  }

  static void startElement(void* context, const xmlChar* name, const xmlChar** attributes) {
    ParseGuard* guard = of(context);
    if (guard->charge(context, 1 + attributeCount(attributes), true)) {
      guard->builder_.startElement(context, name, attributes);
    }
  }
  static void endElement(void* context, const xmlChar* name) {
    ParseGuard* guard = of(context);
    if (guard->failure_) return;
    guard->leave();
    guard->builder_.endElement(context, name);
  }
  static void startElementNs(void* context, const xmlChar* name, const xmlChar* prefix, const xmlChar* uri,
                             int namespaceCount, const xmlChar** namespaces, int attributeCount, int defaulted,
                             const xmlChar** attributes) {
    ParseGuard* guard = of(context);
    const auto nodes = 1 + static_cast<std::size_t>(std::max(0, namespaceCount) + std::max(0, attributeCount));
    if (guard->charge(context, nodes, true)) {
      guard->builder_.startElementNs(context, name, prefix, uri, namespaceCount, namespaces, attributeCount,
                                     defaulted, attributes);
    }
  }
  static void endElementNs(void* context, const xmlChar* name, const xmlChar* prefix, const xmlChar* uri) {
    ParseGuard* guard = of(context);
    if (guard->failure_) return;
    guard->leave();
    guard->builder_.endElementNs(context, name, prefix, uri);
  }
  static void characters(void* context, const xmlChar* text, int length) {
    ParseGuard* guard = of(context);
    if (guard->charge(context, 1, false) && guard->builder_.characters) {
      guard->builder_.characters(context, text, length);
    }
  }
  static void ignorableWhitespace(void* context, const xmlChar* text, int length) {
    ParseGuard* guard = of(context);
    if (guard->charge(context, 1, false) && guard->builder_.ignorableWhitespace) {
      guard->builder_.ignorableWhitespace(context, text, length);
    }
  }
  static void cdataBlock(void* context, const xmlChar* text, int length) {
    ParseGuard* guard = of(context);
    if (guard->charge(context, 1, false) && guard->builder_.cdataBlock) guard->builder_.cdataBlock(context, text, length);
  }
  static void reference(void* context, const xmlChar* name) {
    ParseGuard* guard = of(context);
    if (guard->charge(context, 1, false) && guard->builder_.reference) guard->builder_.reference(context, name);
  }
  static void comment(void* context, const xmlChar* text) {
    ParseGuard* guard = of(context);
    if (guard->charge(context, 1, false) && guard->builder_.comment) guard->builder_.comment(context, text);
  }
  static void processingInstruction(void* context, const xmlChar* target, const xmlChar* data) {
    ParseGuard* guard = of(context);
    if (guard->charge(context, 1, false) && guard->builder_.processingInstruction) {
      guard->builder_.processingInstruction(context, target, data);
    }
  }

  BookBudget& budget_;
  const std::string& what_;
  const xmlSAXHandler builder_;  // libxml2's tree builder, which the callbacks feed
  std::size_t depth_ = 0;        // elements open, entity contents included
  std::optional<std::string> failure_;
};

struct ParserContextFree {
  void operator()(xmlParserCtxt* context) const { xmlFreeParserCtxt(context); }
};
using ParserContext = std::unique_ptr<xmlParserCtxt, ParserContextFree>;

/// Whether expanding every internal entity reference in `document` (in
/// text and in attribute values, entities within entities included) stays
/// within `allowance` bytes, each node visited counting as one byte too.
/// Walks the expansion without building it, and stops at the allowance, so
/// the check itself is linear.
bool entitiesExpandWithin(const xmlDoc* document, std::size_t allowance) {
  const xmlDtd* subset = document->intSubset;
  if (!subset || !subset->entities) return true;  // no entity declared: nothing to expand
  std::size_t used = 0;
  std::vector<std::pair<const xmlNode*, bool>> lists{{document->children, false}};  // (siblings, inside an entity)
  while (!lists.empty()) {
    auto [node, inEntity] = lists.back();
    lists.pop_back();
    for (; node; node = node->next) {
      if (inEntity) {
        used += 1;
        if ((node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) && node->content) {
          used += std::strlen(reinterpret_cast<const char*>(node->content));
        }
        if (used > allowance) return false;
      }
      if (node->type == XML_ELEMENT_NODE) {
        lists.emplace_back(node->children, inEntity);
        for (const xmlAttr* attribute = node->properties; attribute; attribute = attribute->next) {
          lists.emplace_back(attribute->children, inEntity);
        }
      } else if (node->type == XML_ENTITY_REF_NODE) {
        const xmlEntity* entity = xmlGetDocEntity(document, node->name);
        if (entity && entity->etype != XML_INTERNAL_PREDEFINED_ENTITY) lists.emplace_back(entity->children, true);
      }
    }
  }
  return true;
}

/// The document `read` made with a guarded context, or the reason it failed.
template <class Read>
Outcome<XmlDocument> guardedParse(xmlParserCtxtPtr made, std::string_view bytes, const std::string& what,
                                  BookBudget& budget, Read read) {
  ParserContext context(made);
  if (!context || !context->sax) return Failure{"cannot parse " + what + ": out of memory"};
  if (budget.overrun()) return Failure{*budget.overrun()};
  xmlSetGenericErrorFunc(nullptr, ignoreXmlMessage);
  ParseGuard guard(budget, what, context.get());
  XmlDocument document(read(context.get()));
  if (guard.failure()) return Failure{*guard.failure()};
  if (!document || !xmlDocGetRootElement(document.get())) return Failure{"cannot parse " + what};
  if (!entitiesExpandWithin(document.get(), bytes.size() + entitySlack)) {
    return budget.refuse("the XML entities in " + what + " expand past " + byteCountText(bytes.size() + entitySlack));
  }
  return document;
}

}  // namespace

Outcome<XmlDocument> parseXml(std::string_view bytes, const std::string& what, BookBudget& budget) {
  return guardedParse(xmlNewParserCtxt(), bytes, what, budget, [&](xmlParserCtxtPtr context) {
    return xmlCtxtReadMemory(context, bytes.data(), checkedSize(bytes), nullptr, nullptr,
                             XML_PARSE_NONET | XML_PARSE_RECOVER | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  });
}

Outcome<XmlDocument> parseHtml(std::string_view bytes, const std::string& what, BookBudget& budget) {
  return guardedParse(htmlNewParserCtxt(), bytes, what, budget, [&](xmlParserCtxtPtr context) {
    return htmlCtxtReadMemory(context, bytes.data(), checkedSize(bytes), nullptr, nullptr,
                              HTML_PARSE_NONET | HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING);
  });
}

std::string_view localName(const xmlNode* node) {
  if (!node || node->type != XML_ELEMENT_NODE || !node->name) return {};
  std::string_view name = reinterpret_cast<const char*>(node->name);
  if (const auto colon = name.rfind(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
  return name;
}

std::string attribute(const xmlNode* node, std::string_view name) {
  if (!node || node->type != XML_ELEMENT_NODE) return {};
  for (const xmlAttr* attr = node->properties; attr; attr = attr->next) {
    std::string_view attrName = reinterpret_cast<const char*>(attr->name);
    if (const auto colon = attrName.rfind(':'); colon != std::string_view::npos) attrName.remove_prefix(colon + 1);
    if (attrName != name) continue;
    xmlChar* value = xmlNodeListGetString(node->doc, attr->children, 1);
    std::string result = value ? reinterpret_cast<const char*>(value) : "";
    xmlFree(value);
    return result;
  }
  return {};
}

std::string textContent(const xmlNode* node) {
  if (!node) return {};
  xmlChar* content = xmlNodeGetContent(node);
  std::string result = content ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  return result;
}

const xmlNode* findElement(const xmlNode* node, std::string_view name) {
  const xmlNode* found = nullptr;
  walkTree(
      node,
      [&](const xmlNode* at) {
        if (found || at->type != XML_ELEMENT_NODE) return false;
        if (localName(at) == name) found = at;
        return !found;
      },
      [](const xmlNode*) {});
  return found;
}

}  // namespace kestrune::app
