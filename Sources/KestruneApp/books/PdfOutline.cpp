#include "books/PdfOutline.hpp"

#include <algorithm>
#include <map>
#include <memory>

#include "KestruneCommon/Utf8.hpp"
#include "books/PopplerHandles.hpp"
#include "books/TextCleanup.hpp"

namespace kestrune::app {
namespace {

/// Entries below this depth are never chapters; not reading them bounds
/// the work on a hostile outline's nesting.
constexpr int deepestEntry = 6;
/// A level with fewer entries than this is a book title or parts above the
/// chapters.
constexpr std::size_t fewestChapters = 4;
/// An entry with sections that holds this share of the book's pages or more
/// is too long for one chapter: the chapters are a level deeper.
constexpr double largestShare = 0.4;

struct IterRelease {
  void operator()(PopplerIndexIter* iter) const { poppler_index_iter_free(iter); }
};
struct ActionRelease {
  void operator()(PopplerAction* action) const { poppler_action_free(action); }
};
struct DestRelease {
  void operator()(PopplerDest* dest) const { poppler_dest_free(dest); }
};

using Iter = std::unique_ptr<PopplerIndexIter, IterRelease>;
using Action = std::unique_ptr<PopplerAction, ActionRelease>;
using Dest = std::unique_ptr<PopplerDest, DestRelease>;

/// The page (from 0) and height an action leads to, when it is a jump
/// within the document.
std::optional<std::pair<int, std::optional<double>>> destination(PopplerDocument* document,
                                                                 const PopplerAction* action) {
  if (action->type != POPPLER_ACTION_GOTO_DEST || !action->goto_dest.dest) return std::nullopt;
  const PopplerDest* dest = action->goto_dest.dest;
  Dest named;
  if (dest->type == POPPLER_DEST_NAMED) {
    if (!dest->named_dest) return std::nullopt;
    named.reset(poppler_document_find_dest(document, dest->named_dest));
    if (!named) return std::nullopt;
    dest = named.get();
  }
  if (dest->page_num < 1 || dest->page_num > poppler_document_get_n_pages(document)) return std::nullopt;
  std::optional<double> top;
  if ((dest->type == POPPLER_DEST_XYZ && dest->change_top) || dest->type == POPPLER_DEST_FITH ||
      dest->type == POPPLER_DEST_FITBH || dest->type == POPPLER_DEST_FITR) {
    top = dest->top;
  }
  return std::pair{dest->page_num - 1, top};
}

void readLevel(PopplerDocument* document, PopplerIndexIter* iter, int depth, std::vector<OutlineEntry>& out) {
  do {
    OutlineEntry entry;
    if (Action action{poppler_index_iter_get_action(iter)}) {
      if (action->any.title) entry.title = collapseSpaces(action->any.title);
      if (auto where = destination(document, action.get())) {
        entry.page = where->first;
        entry.top = where->second;
      } else {
        entry.title.clear();
      }
    }
    if (depth + 1 < deepestEntry) {
      if (Iter child{poppler_index_iter_get_child(iter)}) readLevel(document, child.get(), depth + 1, entry.children);
    }
    if (entry.title.empty()) {
      // Nothing to point at or call it: its children take its place.
      for (OutlineEntry& child : entry.children) out.push_back(std::move(child));
    } else {
      out.push_back(std::move(entry));
    }
  } while (poppler_index_iter_next(iter));
}

void collectStarts(const std::vector<OutlineEntry>& level, int depth, int chapterDepth,
                   const std::vector<std::size_t>& levelSizes, std::vector<ChapterStart>& out) {
  for (const OutlineEntry& entry : level) {
    const bool above = depth < chapterDepth && !entry.children.empty();
    // A lone entry above all the rest is the book's title, not a part.
    if (!above || levelSizes[static_cast<std::size_t>(depth)] > 1) out.push_back({entry.title, entry.page, entry.top});
    if (above) collectStarts(entry.children, depth + 1, chapterDepth, levelSizes, out);
  }
}

/// How many pages each entry holds: from its page to the next entry's at
/// its level or above (or the end of the book).
std::map<const OutlineEntry*, int> pageSpans(const std::vector<OutlineEntry>& outline, int pageCount) {
  std::map<const OutlineEntry*, int> spans;
  std::vector<std::pair<const OutlineEntry*, int>> open;  // entries whose end is not known yet, with their depth
  const auto visit = [&](const auto& self, const std::vector<OutlineEntry>& level, int depth) -> void {
    for (const OutlineEntry& entry : level) {
      while (!open.empty() && open.back().second >= depth) {
        spans[open.back().first] = std::max(0, entry.page - open.back().first->page);
        open.pop_back();
      }
      open.emplace_back(&entry, depth);
      self(self, entry.children, depth + 1);
    }
  };
  visit(visit, outline, 0);
  for (const auto& [entry, depth] : open) spans[entry] = std::max(0, pageCount - entry->page);
  return spans;
}

}  // namespace

std::vector<std::string> titleWords(std::string_view title) {
  std::vector<std::string> words;
  std::string word;
  for (std::size_t at = 0; at < title.size();) {
    const DecodedScalar decoded = decodeUTF8(title.substr(at));
    const char32_t c = decoded.scalar;
    // Punctuation and symbols of Latin-1 and the General Punctuation block
    // (typographic quotes, dashes) part words as ASCII punctuation does.
    const bool letter = decoded.valid && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                          (c >= 0xC0 && !(c >= 0x2000 && c <= 0x206F) && c != 0xD7 && c != 0xF7));
    if (letter) {
      word.append(title.substr(at, decoded.length));
    } else if (!word.empty()) {
      words.push_back(asciiLower(word));
      word.clear();
    }
    at += decoded.length;
  }
  if (!word.empty()) words.push_back(asciiLower(word));
  return words;
}

std::vector<OutlineEntry> readPdfOutline(PopplerDocument* document) {
  std::vector<OutlineEntry> outline;
  if (Iter iter{poppler_index_iter_new(document)}) readLevel(document, iter.get(), 0, outline);
  return outline;
}

std::vector<ChapterStart> chapterStarts(const std::vector<OutlineEntry>& outline, int pageCount) {
  const std::map<const OutlineEntry*, int> pages = pageSpans(outline, pageCount);
  // An entry with sections below it that holds a large share of the book.
  const auto holdsTooMuch = [&](const OutlineEntry* entry) {
    const auto span = pages.find(entry);
    return !entry->children.empty() && span != pages.end() && pageCount > 0 &&
           span->second >= largestShare * pageCount;
  };
  // Find the chapter level: go down while a level is small, or one of its
  // entries too large, and it has more below.
  std::vector<std::size_t> levelSizes{outline.size()};
  std::vector<const OutlineEntry*> level;
  for (const OutlineEntry& entry : outline) level.push_back(&entry);
  int chapterDepth = 0;
  while ((level.size() < fewestChapters || std::any_of(level.begin(), level.end(), holdsTooMuch)) &&
         std::any_of(level.begin(), level.end(), [](const OutlineEntry* e) { return !e->children.empty(); })) {
    std::vector<const OutlineEntry*> below;
    for (const OutlineEntry* entry : level) {
      if (entry->children.empty()) {
        below.push_back(entry);
      } else {
        for (const OutlineEntry& child : entry->children) below.push_back(&child);
      }
    }
    level = std::move(below);
    levelSizes.push_back(level.size());
    ++chapterDepth;
  }
  std::vector<ChapterStart> starts;
  collectStarts(outline, 0, chapterDepth, levelSizes, starts);
  return starts;
}

}  // namespace kestrune::app
