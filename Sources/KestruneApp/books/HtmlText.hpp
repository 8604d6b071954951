// The spoken text of an (X)HTML document: headings and paragraphs.
#pragma once

#include <libxml/tree.h>

#include <map>
#include <string>
#include <vector>

#include "books/Chapters.hpp"

namespace kestrune::app {

/// What a document says, and where its anchors are.
struct HtmlText {
  /// The headings (h1 to h6) and paragraphs in reading order.
  std::vector<Block> blocks;
  /// For each block, whether all its text is the text of links (an entry
  /// of a table of contents).
  std::vector<bool> linkOnly;
  /// For each block, whether it is nothing but links to places within the
  /// book (no scheme such as "https:"): an entry of a contents list when
  /// several stand in a row.
  std::vector<bool> innerLinkOnly;
  /// For each block that is innerLinkOnly, the texts of its links ("Prev",
  /// "Next"); empty for the others.
  std::vector<std::vector<std::string>> innerLinkTexts;
  /// Element ids (and names of `<a name>`): the index of the block that
  /// holds or follows the element's start (blocks.size() at the very end).
  std::map<std::string, std::size_t> anchors;
  /// Bytes of text spoken, and how many of them are the text of links: a
  /// page made of links is a table of contents.
  std::size_t textBytes = 0;
  std::size_t linkBytes = 0;
  std::size_t links = 0;
};

/// The text below `root`. Scripts, styles, the head, ruby annotations and
/// navigation (`<nav>`, elements whose role is navigation, the page
/// footer's contentinfo, search) are not text. Footnotes and endnotes of the
/// document are read as paragraphs "Note: …" after the paragraph that first
/// cites them, not where they stand.
HtmlText readHtmlText(const xmlNode* root);

/// readHtmlText(root).blocks.
std::vector<Block> blocksFromHtml(const xmlNode* root);

/// Whether the document is mostly a table of contents: most of its text is
/// links, and there are several of them.
bool isContentsPage(const HtmlText& text);

}  // namespace kestrune::app
