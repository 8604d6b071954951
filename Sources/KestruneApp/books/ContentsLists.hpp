// Contents lists that stand within a book's text (a list of links to its
// own headings, in a README, a Word document or at the top of a chapter)
// and what books made from web pages carry around their text (each page's
// navigation: "Prev", "Home", "Next", "Download the ebook"). None of it is
// read.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "books/HtmlText.hpp"

namespace kestrune::app {

/// Whether a link points to a place in the book: no scheme ("https:",
/// "mailto:") before its path ("#usage", "ch01.html#intro").
bool isInnerLink(std::string_view href);

/// Whether a short line names a contents list: "Contents", "Table of
/// Contents", "Contents:" (any case).
bool isContentsLabel(std::string_view text);

/// Marks the runs of at least three blocks in a row that `entry` says are
/// contents entries (with headings standing between two entries: part
/// titles in the list), and a contents label (isContentsLabel) just before
/// a run. Linear in the number of blocks.
std::vector<bool> contentsRuns(const std::vector<Block>& blocks, const std::vector<bool>& entry);

/// For each page of a book (in reading order), which of its blocks to leave
/// out: runs of links to places in the book (contentsRuns of
/// HtmlText::innerLinkOnly); short paragraphs of nothing but such links,
/// each of whose texts stands in such paragraphs at least three times on
/// two pages or more ("Prev", "Next": navigation); and short paragraphs
/// that several pages repeat word for word (on at least three pages and
/// half of those with text). Linear in the pages' text.
struct WebPageFurniture {
  std::vector<std::vector<bool>> skip;
  /// The link texts of the navigation found ("Prev", "Download the ebook"):
  /// no chapter is named so.
  std::set<std::string> navigation;
};
WebPageFurniture webPageFurniture(const std::vector<HtmlText>& pages);

}  // namespace kestrune::app
