// The spoken text of an (X)HTML document: headings and paragraphs.
#pragma once

#include <libxml/tree.h>

#include <vector>

#include "books/Chapters.hpp"

namespace kestrune::app {

/// The headings (h1 to h6) and paragraphs below `root` in reading order.
/// Scripts, styles, the head and ruby annotations are not text.
std::vector<Block> blocksFromHtml(const xmlNode* root);

}  // namespace kestrune::app
