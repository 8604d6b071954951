// A PDF's outline (its bookmarks) with where each entry points, and the
// entries that mark chapters.
#pragma once

#include <poppler.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::app {

/// One outline entry that points into the document.
struct OutlineEntry {
  std::string title;
  int page = 0;               // from 0
  std::optional<double> top;  // height in the page's own space (from its bottom), when the destination gives one
  std::vector<OutlineEntry> children;
};

/// The outline of `document`. Entries without a title or a destination in
/// the document give way to their children; entries deeper than a few
/// levels are not read. Empty when there is no outline.
std::vector<OutlineEntry> readPdfOutline(PopplerDocument* document);

/// The words of a title for comparing it with printed lines: lower-cased
/// runs of letters and digits ("3.2 Shell Commands" → "3", "2", "shell",
/// "commands"); letters beyond ASCII count, typographic quotes and dashes
/// part words.
std::vector<std::string> titleWords(std::string_view title);

/// Where a chapter starts, and its title.
struct ChapterStart {
  std::string title;
  int page = 0;
  std::optional<double> top;  // as in OutlineEntry
};

/// The outline entries that start chapters, in outline order. The chapter
/// level is the top level, or the level below while a level has fewer than
/// four entries, or one of its entries with sections holds 40 % or more of
/// the book's `pageCount` pages (parts of a manual): a lone book title or
/// "Contents" entry above everything is no chapter; parts above chapters
/// stay as starts of their own (their text ahead of the first chapter, or
/// their title as its prefix). With no `pageCount`, shares are not weighed.
std::vector<ChapterStart> chapterStarts(const std::vector<OutlineEntry>& outline, int pageCount = 0);

}  // namespace kestrune::app
