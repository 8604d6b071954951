// libxml2 documents with RAII, and the few tree helpers the EPUB and DOCX
// readers need. Parsing never touches the network and never expands
// external entities.
#pragma once

#include <libxml/tree.h>

#include <memory>
#include <string>
#include <string_view>

#include "Outcome.hpp"

namespace kestrune::app {

struct XmlDocumentFree {
  void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};
using XmlDocument = std::unique_ptr<xmlDoc, XmlDocumentFree>;

/// Parses well-formed (or nearly well-formed) XML; `what` names the part in
/// the failure reason.
Outcome<XmlDocument> parseXml(std::string_view bytes, const std::string& what);

/// Parses HTML or XHTML leniently (HTML entities such as &nbsp; are known).
/// Element and attribute names come out in lower case, without namespaces.
Outcome<XmlDocument> parseHtml(std::string_view bytes, const std::string& what);

/// The element's name without namespace prefix ("" for non-elements).
std::string_view localName(const xmlNode* node);

/// The value of the attribute whose name, without namespace or prefix, is
/// `name`; "" when there is none.
std::string attribute(const xmlNode* node, std::string_view name);

/// All text below `node`, in document order.
std::string textContent(const xmlNode* node);

/// The first element below `node` (depth first, `node` included) named
/// `name`; nullptr when there is none.
const xmlNode* findElement(const xmlNode* node, std::string_view name);

}  // namespace kestrune::app
