// libxml2 documents with RAII, and the few tree helpers the EPUB and DOCX
// readers need. Parsing never touches the network and never expands
// external entities; it is charged to the book's budget while it runs (its
// nodes, and its nesting, which stops the parse at the budget's limit), and
// a document whose internal entities would expand past its own size again
// is refused, so that reading its text later stays linear.
#pragma once

#include <libxml/tree.h>

#include <memory>
#include <string>
#include <string_view>

#include "Outcome.hpp"
#include "books/BookBudget.hpp"

namespace kestrune::app {

struct XmlDocumentFree {
  void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};
using XmlDocument = std::unique_ptr<xmlDoc, XmlDocumentFree>;

/// Parses well-formed (or nearly well-formed) XML; `what` names the part in
/// the failure reason.
Outcome<XmlDocument> parseXml(std::string_view bytes, const std::string& what, BookBudget& budget);

/// Parses HTML or XHTML leniently (HTML entities such as &nbsp; are known).
/// Element and attribute names come out in lower case, without namespaces.
Outcome<XmlDocument> parseHtml(std::string_view bytes, const std::string& what, BookBudget& budget);

/// The element's name without namespace prefix ("" for non-elements).
std::string_view localName(const xmlNode* node);

/// The value of the attribute whose name, without namespace or prefix, is
/// `name`; "" when there is none.
std::string attribute(const xmlNode* node, std::string_view name);

/// All text below `node`, in document order.
std::string textContent(const xmlNode* node);

/// The first element below `node` (depth first, `node` and its following
/// siblings included) named `name`; nullptr when there is none.
const xmlNode* findElement(const xmlNode* node, std::string_view name);

/// Walks `first`, its following siblings and the elements below them in
/// document order, without recursion. `enter(node)` sees every node and
/// says whether to go into the node's children; it is only asked to for
/// elements. `leave(node)` follows the children of each element entered.
template <class Enter, class Leave>
void walkTree(const xmlNode* first, Enter enter, Leave leave) {
  const xmlNode* const stop = first ? first->parent : nullptr;
  const xmlNode* node = first;
  while (node) {
    const bool down = enter(node) && node->type == XML_ELEMENT_NODE;
    if (down && node->children) {
      node = node->children;
      continue;
    }
    if (down) leave(node);
    while (node && !node->next) {
      node = node->parent;
      if (!node || node == stop) return;
      leave(node);
    }
    node = node->next;
  }
}

}  // namespace kestrune::app
