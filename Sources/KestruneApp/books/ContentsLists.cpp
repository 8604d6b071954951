#include "books/ContentsLists.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "books/TextCleanup.hpp"

namespace kestrune::app {
namespace {

/// A run of contents entries at least this long is a contents list.
constexpr std::size_t fewestEntries = 3;
/// A paragraph repeated on pages is navigation when it is at most this long...
constexpr std::size_t longestRepeated = 100;
/// ...and on at least this many pages (and half of those with text).
constexpr std::size_t fewestRepeats = 3;

}  // namespace

bool isInnerLink(std::string_view href) {
  const auto colon = href.find(':');
  return !href.empty() && (colon == std::string_view::npos || href.find_first_of("/?#") < colon);
}

bool isContentsLabel(std::string_view text) {
  if (text.size() > 40) return false;
  std::string label = asciiLower(collapseSpaces(text));
  while (!label.empty() && (label.back() == ':' || label.back() == '.')) label.pop_back();
  return label == "contents" || label == "table of contents" || label == "in this chapter" || label == "on this page";
}

std::vector<bool> contentsRuns(const std::vector<Block>& blocks, const std::vector<bool>& entry) {
  std::vector<bool> skip(blocks.size(), false);
  for (std::size_t i = 0; i < blocks.size() && i < entry.size();) {
    if (!entry[i]) {
      ++i;
      continue;
    }
    // Entries, and headings between them (a part's title in the list).
    std::size_t end = i;
    std::size_t entries = 0;
    while (end < blocks.size() && end < entry.size()) {
      if (entry[end]) {
        ++entries;
      } else if (blocks[end].headingLevel == 0 || end + 1 >= entry.size() || !entry[end + 1]) {
        break;
      }
      ++end;
    }
    if (entries >= fewestEntries) {
      for (std::size_t k = i; k < end; ++k) skip[k] = true;
      if (i > 0 && isContentsLabel(blocks[i - 1].text)) skip[i - 1] = true;
    }
    i = end;
  }
  return skip;
}

namespace {

/// How often and on how many pages a text stands.
struct Spread {
  std::size_t times = 0;
  std::size_t pages = 0;
  std::size_t lastPage = 0;

  void add(std::size_t page) {
    pages += times == 0 || lastPage != page ? 1 : 0;
    lastPage = page;
    ++times;
  }
};

}  // namespace

WebPageFurniture webPageFurniture(const std::vector<HtmlText>& pages) {
  WebPageFurniture furniture;
  std::vector<std::vector<bool>>& skip = furniture.skip;
  // Short paragraphs, and the texts of links within the book in paragraphs
  // of nothing else (navigation: "Prev", "Next").
  std::unordered_map<std::string_view, Spread> paragraphs;
  std::unordered_map<std::string_view, Spread> links;
  std::size_t pagesWithText = 0;
  for (std::size_t p = 0; p < pages.size(); ++p) {
    const HtmlText& page = pages[p];
    skip.push_back(contentsRuns(page.blocks, page.innerLinkOnly));
    pagesWithText += page.blocks.empty() ? 0 : 1;
    for (std::size_t b = 0; b < page.blocks.size(); ++b) {
      const Block& block = page.blocks[b];
      if (block.headingLevel != 0 || block.text.size() > longestRepeated) continue;
      paragraphs[block.text].add(p);
      if (b < page.innerLinkTexts.size()) {
        for (const std::string& link : page.innerLinkTexts[b]) links[link].add(p);
      }
    }
  }
  for (std::size_t p = 0; p < pages.size(); ++p) {
    const HtmlText& page = pages[p];
    for (std::size_t b = 0; b < page.blocks.size(); ++b) {
      const Block& block = page.blocks[b];
      if (block.headingLevel != 0 || block.text.size() > longestRepeated) continue;
      const Spread& repeated = paragraphs[block.text];
      const bool navigation =
          b < page.innerLinkTexts.size() && !page.innerLinkTexts[b].empty() &&
          std::all_of(page.innerLinkTexts[b].begin(), page.innerLinkTexts[b].end(), [&](const std::string& link) {
            const Spread& spread = links[link];
            return spread.times >= fewestRepeats && spread.pages >= 2;
          });
      if (navigation) furniture.navigation.insert(page.innerLinkTexts[b].begin(), page.innerLinkTexts[b].end());
      if (navigation || (repeated.pages >= fewestRepeats && repeated.pages * 2 >= pagesWithText)) skip[p][b] = true;
    }
  }
  return furniture;
}

}  // namespace kestrune::app
