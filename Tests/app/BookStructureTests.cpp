// The structure of books as real writers make them (pandoc, calibre,
// LibreOffice; Tests/app/data/books), read through `Kestrune --book-text`:
// chapter titles, author, notes where they are cited, and none of the
// contents pages, navigation, rules or markup a listener should not hear.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "AppRun.hpp"
#include "Fixtures.hpp"

namespace kestrune::test {
namespace {

using json = nlohmann::json;

// Holds one book's parsed `--book-text` output. The author stays empty when the JSON author is
// null. `spoken` joins each chapter's title and its text, each followed by a newline, so checks
// can search across chapter boundaries.
struct BookText {
  std::string title;
  std::optional<std::string> author;
  std::vector<std::string> titles;
  std::string spoken;  // every chapter's title and text
};

// Runs the app on one fixture. On a nonzero status it records a nonfatal failure with the status
// and stderr, then returns nullopt so the caller skips the rest of that book. `at()` throws when a
// key is missing from the output.
std::optional<BookText> bookText(const std::string& book) {
  const AppRun run = runApp({"--book-text", fixture(book)});
  if (run.status != 0) {
    ADD_FAILURE() << book << ": status " << run.status << ", " << run.err;
    return std::nullopt;
  }
  const json document = json::parse(run.out);
  // The brace order follows the fields: title, then an empty author, titles and spoken text.
  BookText text{document.at("title"), std::nullopt, {}, {}};
  // A null author leaves the optional empty, so a Case that expects `std::nullopt` matches only a
  // null author.
  if (!document.at("author").is_null()) text.author = document.at("author").get<std::string>();
  for (const json& chapter : document.at("chapters")) {
    text.titles.push_back(chapter.at("title"));
    // Chapters "A" with text "x" and "B" with text "y" give "A\nx\nB\ny\n". So an unspoken "A\nB"
    // is absent, while "x\nB" would be found.
    text.spoken += chapter.at("title").get<std::string>() + "\n" + chapter.at("text").get<std::string>() + "\n";
  }
  return text;
}

// Describes one book's expectations. `titles` are the chapter titles after an optional leading
// title chapter is dropped. `spoken` phrases must appear in order, and `unspoken` phrases must
// appear nowhere. `why` labels every failure.
struct Case {
  std::string book;
  std::string title;
  std::vector<std::string> titles;
  std::optional<std::string> author;
  std::vector<std::string> spoken;    // said, in this order
  std::vector<std::string> unspoken;  // never said
  std::string why;
};

/// Reads `c.book` through `Kestrune --book-text` and checks all of `c`.
void expectBook(const Case& c) {
  // The trace attaches `why` to every failure in this scope, including those recorded inside
  // `bookText`.
  SCOPED_TRACE(c.why);
  const auto text = bookText(c.book);
  // The failure has already been recorded by `bookText`, so there is nothing more to check.
  if (!text) return;
  EXPECT_EQ(text->title, c.title);
  EXPECT_EQ(text->author, c.author);
  std::vector<std::string> titles = text->titles;
  // A title page or preface before the first chapter is the book's.
  if (!titles.empty() && titles.size() == c.titles.size() + 1 && titles.front() == text->title) {
    titles.erase(titles.begin());
  }
  // On a mismatch the whole spoken text is printed, so the stray or missing heading can be seen in
  // context.
  EXPECT_EQ(titles, c.titles) << text->spoken;
  // `at` is where the next search starts. Each phrase is sought after the end of the previous
  // match, which enforces order and forbids overlap. A phrase listed twice therefore needs two
  // occurrences.
  std::size_t at = 0;
  for (const std::string& words : c.spoken) {
    const std::size_t found = text->spoken.find(words, at);
    EXPECT_NE(found, std::string::npos) << "not said (in order): " << words << "\n" << text->spoken;
    // On a miss `at` stays put. Later phrases are still sought from the last match instead of all
    // failing after one miss.
    if (found != std::string::npos) at = found + words.size();
  }
  // Unspoken phrases are searched in the whole text from its start. An empty list checks nothing.
  for (const std::string& words : c.unspoken) {
    EXPECT_EQ(text->spoken.find(words), std::string::npos) << "said: " << words << "\n" << text->spoken;
  }
}

// Covers books from common writers. The shared `parts` list expects part headings merged into
// their first chapter's title, and "Part One\n" must never appear alone on a line. The calibre
// case expects bare chapter names instead.
TEST(BookStructure, ChaptersAuthorAndNothingButTheBook) {
  const std::string tide = "The Tide Clock";
  const std::string harbour = "The harbour woke before the gulls did";
  const std::string gullsNote = "Note: The gulls were late that whole year.";
  const std::vector<std::string> parts = {"Part One: The Harbour", "The Keeper", "Part Two: The Storm", "The Return"};
  const std::vector<Case> cases = {
      {"books/tide.epub", tide, parts, "Ada Quill", {harbour, gullsNote, "The boats lay", "The Keeper", "In the morning"},
       {"Table of Contents", "Part One\n", "\xE2\x86\xA9", "lamplight.1"},
       "pandoc EPUB 3: the nav names parts and chapters at fragments; notes after their paragraph"},
      {"books/tide-calibre.epub", tide, {"The Harbour", "The Keeper", "The Storm", "The Return"}, "Ada Quill",
       {harbour, "The keeper kept", "The storm came", "In the morning"}, {"Navigation", "next", "Table of Contents"},
       "calibre: one file, the NCX at its fragments, an inline contents page, a navigation block"},
      {"books/tide.docx", tide, parts, "Ada Quill", {harbour, gullsNote, "The boats lay", "Note: Storms on that coast"},
       {"Table of Contents"}, "pandoc DOCX: heading styles, footnotes, a contents field, core properties"},
      {"books/tide.rtf", tide, parts, "Ada Quill", {harbour, gullsNote, "The boats lay", "Note: Storms on that coast"},
       {"Table of Contents"}, "LibreOffice RTF: heading styles, \\footnote, a contents field, \\info"},
      {"books/tide.txt", tide, parts, std::nullopt, {harbour, "The keeper kept", "In the morning"}, {"===", "---"},
       "pandoc reStructuredText: over- and underlined headings"},
      {"books/volumes.txt", "THE LAMPLIGHTER", {"VOLUME I: CHAPTER I", "CHAPTER II", "VOLUME II: CHAPTER I"}, std::nullopt,
       {"The lamplighter began", "Nobody in the town", "He watched it"}, {"*", "---", "VOLUME I\n"},
       "volumes before chapters; spaced and plain rules"},
      {"books/ledger.md", "The Keeper's Ledger", {"Tides", "Ships"}, "Ada Quill, Tom Reed",
       {"Name: Ada. Born: 1815. Post: North light.", "Name: Tom. Born: 1820.", "A ship came in"},
       {"|", "---", "***", "Post: ."}, "a pipe table row by row with its labels; front matter with two authors"},
  };
  // The checks are nonfatal, so every case runs even after an earlier one fails.
  for (const Case& c : cases) expectBook(c);
}

// Covers text that writers set around the book: title pages, contents lists, navigation, page
// numbers, badges and metadata pages. In the DocBook case `harbour` is listed twice, so the text
// must hold it twice in that order. In the front-matter DOCX case the title followed by itself on
// the next line means a title chapter whose text opens with the title.
TEST(BookStructure, WhatRealWritersSetAroundTheText) {
  const std::string harbour = "The harbour woke before the gulls did";
  const std::string storm = "The storm came in from the west";
  const std::string lamp = "She trimmed the wick";
  const std::string back = "In the morning the sea lay calm";
  const std::vector<std::string> ledger = {"The Harbour", "The Storm", "The Keeper", "The Return"};
  const std::vector<Case> cases = {
      {"shelf/manual.pdf", "The Lamp Manual",
       {"Preface", "I Keeping the Light: The Lamp", "The Lens", "The Clockwork", "The Log",
        "II Leaving the Light: The Relief Keeper", "Signals", "Charts"},
       std::nullopt, {"Ada Quill", back, "NOTE that the keeper", "Before Dusk", harbour, "The Handover", storm},
       {"N O T E", "Index", "anchor, ", "manual\n"},
       "pdfTeX: chapters below a part that holds most of the pages; the title page's title where the metadata has "
       "none; a letter-spaced word; an index in three columns"},
      {"shelf/ledger.pdf", "The Lamp Ledger",
       {"The Harbour", "The Lamp", "The Storm", "The Wreck", "The Rescue", "The Return"}, std::nullopt,
       {"Version one of the ledger", "so long as this notice goes with it", harbour, lamp, storm, back},
       {"Contents", "...", "printed", "Page "},
       "LibreOffice PDF: the contents on the title page are not read, the licence under them is"},
      {"shelf/web.epub", "The Tide Clock",
       {"The Harbour: Before Dusk", "The Harbour: At Night", "The Harbour: Before Dawn", "The Storm: Before Dusk",
        "The Storm: At Night", "The Storm: Before Dawn", "The Return: Before Dusk", "The Return: At Night",
        "The Return: Before Dawn"},
       "Ada Quill", {"A short book of the harbour light.", harbour, "Note: The gulls were late that whole year.", storm, back},
       {"Download the ebook", "Prev", "Next", "Table of Contents", "*", "At Night The Harbour"},
       "calibre from web pages: each page's navigation, each chapter's contents list; a note cited twice read once"},
      {"shelf/ledger-abiword.docx", "The Lamp Ledger", ledger, std::nullopt, {harbour, storm, lamp, back},
       {"Table of Contents", "The Harbour\nThe Storm", "ledger-abiword"},
       "AbiWord DOCX without docProps: the first Heading 1 names the book; a contents list of links"},
      {"shelf/ledger-front.docx", "The Lamp Ledger", ledger, std::nullopt,
       {"The Lamp Ledger\nThe Lamp Ledger", "by Ada Quill", "Printed for the keepers", harbour, back},
       {"Table of Contents", "ledger-front", "The Harbour\nThe Storm"},
       "LibreOffice DOCX: a title page before a \"Table of Contents\" heading is the book's, under its title"},
      {"shelf/ledger.rtf", "The Lamp Ledger", ledger, std::nullopt, {harbour, storm, lamp, back},
       {"Table of Contents", "The Harbour\nThe Storm"},
       "LibreOffice RTF from HTML: a contents list of hyperlink fields to bookmarks"},
      {"shelf/readme.md", "tideclock", {"Installing", "Usage", "Licence"}, std::nullopt,
       {"Tells the tide by the harbour lamp.", harbour, "Important: Light the lamp before dusk.", "Options", storm, back},
       {"Build Status", "NPM Version", "[!IMPORTANT]", "Table of Contents", "Installing Usage"},
       "pandoc GitHub Markdown: raw HTML's text, badges, an alert, a contents list of links to its headings"},
      {"shelf/tide-nroff.txt", "The Tide Clock",
       {"1. The Harbour", "2. The Lamp", "3. The Storm", "4. The Return"}, std::nullopt,
       {"Ada Quill", "The lamp and the lens.", "knocked together", "Before Dusk", "At Night", back},
       {"\b", "- 2 -", "- 3 -", "to- gether"},
       "groff nroff output: overstrikes, page numbers, numbered sections"},
      {"shelf/tide-docbook.txt", "The Tide Clock", {"Chapter 1. The Harbour", "Chapter 2. The Storm", "Chapter 3. The Return"},
       std::nullopt, {"Ada Quill", harbour, "1.1. The Harbour: Before Dusk", harbour, storm, back},
       {"Table of Contents", "1. The Harbour 1.1.", "Before Dusk 1.2.", "\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81"},
       "DocBook dumped as text: the book's contents list and each chapter's, a rule"},
      {"shelf/tide-sisu.epub", "The Tide Clock", {"The Harbour", "The Lamp", "The Storm", "The Return"}, "Ada Quill",
       {"Ada Quill", "Copyright the keepers of the point light", harbour, lamp, storm, back},
       {"Table of Contents", "Metadata", "Sourcefile", "The Harbour\n\nThe Lamp"},
       "SiSU EPUB: a contents page of linked headings, the title page's own entry, a metadata page at the end"},
      {"shelf/gutenberg-opening.txt", "The Adventures of Sherlock Holmes", {"ADVENTURE I. A SCANDAL IN BOHEMIA"},
       "Arthur Conan Doyle", {"To Sherlock Holmes she is always THE woman."}, {},
       "Project Gutenberg: the title and author of its header"},
  };
  // Each case is checked independently through `expectBook`, with its own trace.
  for (const Case& c : cases) expectBook(c);
}

// Here failure is the expected outcome, so the app is run directly rather than through `bookText`.
// The exit status, the exact stderr line naming the path, and an empty stdout are all checked.
TEST(BookStructure, RefusesAPdfWhoseTextLayerHoldsOnlyAddresses) {
  const std::string book = fixture("shelf/addresses.pdf");
  const AppRun run = runApp({"--book-text", book});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "error: " + book + " has no text to read (a scanned PDF needs text recognition first)\n");
  EXPECT_EQ(run.out, "");
}

// The absolute run is the reference. The relative run must reproduce its output byte for byte.
TEST(BookStructure, ReadsEveryTypeByRelativeAndAbsolutePaths) {
  // The same text whether the book is named relatively from the data folder
  // or absolutely.
  const std::string data = KESTRUNE_APP_TEST_DATA;
  // Each string literal is copied into `book`, so the path concatenation below works on
  // `std::string`.
  for (const std::string book : {"lighthouse.txt", "harbour.text", "lighthouse.md", "keeper.markdown", "lighthouse.epub",
                                 "lighthouse.docx", "lighthouse.rtf", "lighthouse.pdf", "pdf/voyage.pdf"}) {
    SCOPED_TRACE(book);
    const AppRun absolute = runApp({"--book-text", data + "/" + book});
    // A failing absolute run stops the whole test at the first such file type, since the relative
    // comparison would be meaningless.
    ASSERT_EQ(absolute.status, 0) << absolute.err;
    EXPECT_NE(absolute.out.find("\"chapters\""), std::string::npos);
    // The bare name is passed with a two-minute limit and `data` as the last argument. Its output
    // must equal the absolute run's exactly.
    const AppRun relative = runApp({"--book-text", book}, std::chrono::minutes(2), {}, data);
    EXPECT_EQ(relative.status, 0) << relative.err;
    EXPECT_EQ(relative.out, absolute.out);
  }
}

}  // namespace
}  // namespace kestrune::test
