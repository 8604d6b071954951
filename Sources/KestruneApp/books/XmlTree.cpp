#include "books/XmlTree.hpp"

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>

#include <climits>

namespace kestrune::app {
namespace {

/// libxml2 reports parse problems on stderr by default; the renderer's stderr
/// belongs to its progress lines.
void ignoreXmlMessage(void*, const char*, ...) {}

int checkedSize(std::string_view bytes) { return bytes.size() > INT_MAX ? INT_MAX : static_cast<int>(bytes.size()); }

}  // namespace

Outcome<XmlDocument> parseXml(std::string_view bytes, const std::string& what) {
  xmlSetGenericErrorFunc(nullptr, ignoreXmlMessage);
  XmlDocument document(xmlReadMemory(bytes.data(), checkedSize(bytes), nullptr, nullptr,
                                     XML_PARSE_NONET | XML_PARSE_RECOVER | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!document || !xmlDocGetRootElement(document.get())) return Failure{"cannot parse " + what};
  return document;
}

Outcome<XmlDocument> parseHtml(std::string_view bytes, const std::string& what) {
  xmlSetGenericErrorFunc(nullptr, ignoreXmlMessage);
  XmlDocument document(
      htmlReadMemory(bytes.data(), checkedSize(bytes), nullptr, nullptr,
                     HTML_PARSE_NONET | HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING));
  if (!document || !xmlDocGetRootElement(document.get())) return Failure{"cannot parse " + what};
  return document;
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
  for (; node; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    if (localName(node) == name) return node;
    if (const xmlNode* found = findElement(node->children, name)) return found;
  }
  return nullptr;
}

}  // namespace kestrune::app
