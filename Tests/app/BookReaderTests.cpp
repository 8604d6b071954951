// The book readers on one small committed book of each type, and the
// chapter detection and text decoding they share.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "books/BookText.hpp"
#include "books/Chapters.hpp"
#include "books/EpubReader.hpp"
#include "BookMaker.hpp"
#include "Fixtures.hpp"
#include "books/MarkdownReader.hpp"
#include "books/PlainTextStructure.hpp"
#include "OutcomeText.hpp"
#include "books/RtfReader.hpp"
#include "TempDir.hpp"
#include "books/TextCleanup.hpp"

namespace kestrune::app {
// Readable failure messages.
void PrintTo(const Chapter& chapter, std::ostream* out) {
  *out << "{\"" << chapter.title << "\", \"" << chapter.text << "\"}";
}
}  // namespace kestrune::app

namespace kestrune::test {
namespace {

using app::Block;
using app::Chapter;

// Chapter titles in order, for comparing how a book was split without its text.
std::vector<std::string> titlesOf(const std::vector<Chapter>& chapters) {
  std::vector<std::string> titles;
  for (const Chapter& chapter : chapters) titles.push_back(chapter.title);
  return titles;
}

TEST(BookReader, ReadsEveryTypeIntoTitledChapters) {
  struct Case {
    std::string file;
    std::string bookTitle;
    std::vector<std::string> titles;
    // Index of the chapter that must contain snippet.
    std::size_t snippetChapter;
    std::string snippet;
    std::string why;
  };
  // The same three titles are expected from the text, Word, EPUB and PDF books.
  const std::vector<std::string> three = {"Chapter 1: The Storm", "Chapter 2: The Ship", "Chapter 3: The Morning"};
  const std::vector<Case> cases = {
      {"lighthouse.txt", "The Lighthouse Keeper", three, 1, "schooner drifted toward the rocks",
       "labelled headings; the title line is no chapter"},
      {"harbour.text",
       "harbour",
       {"CHAPTER ONE: The Storm", "CHAPTER TWO: The Ship"},
       0,
       "The wind rose over the harbour before dusk",
       "bare labels take the next line as subtitle; wrapped lines join"},
      {"lighthouse.md",
       "The Lighthouse Keeper",
       {"The Storm", "The Ship", "The Morning"},
       2,
       "By morning the sea was calm",
       "## chapters under a single # book title"},
      {"keeper.markdown",
       "The Keeper",
       {"Chapter One", "Chapter Two"},
       0,
       "The wind rose over the harbour before dusk.",
       "ATX and setext headings; emphasis and links read as text"},
      {"lighthouse.rtf",
       "The Lighthouse Keeper",
       {"Chapter 1: The Storm", "Chapter 2: The Ship"},
       0,
       "\xE2\x80\x9CHold fast,\xE2\x80\x9D",
       "\\u escapes decoded, font and colour tables not read, the title from \\info"},
      {"lighthouse.docx", "The Lighthouse Keeper", three, 2, "captain rowed ashore",
       "Heading 1 style; the Title paragraph is no chapter"},
      {"lighthouse.epub", "The Lighthouse Keeper", three, 1, "Mara swung the beam",
       "spine order, toc titles, %-escaped href, empty cover left out"},
      {"lighthouse.pdf", "The Lighthouse Keeper", three, 2, "The schooner lay at anchor in the bay",
       "outline destinations split the pages"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + ": " + c.why);
    // The reader is chosen from the file's extension, so .txt and .text, and .md and .markdown,
    // read the same way.
    auto book = app::readBook(fixture(c.file));
    ASSERT_TRUE(book) << book.reason();
    EXPECT_EQ(book->title, c.bookTitle);
    const std::vector<Chapter>* chapters = &book->chapters;
    EXPECT_EQ(titlesOf(*chapters), c.titles);
    // The index is checked before it is used, so a book with too few chapters fails here rather
    // than reading out of range.
    ASSERT_LT(c.snippetChapter, chapters->size());
    EXPECT_NE((*chapters)[c.snippetChapter].text.find(c.snippet), std::string::npos)
        << (*chapters)[c.snippetChapter].text;
    for (const Chapter& chapter : *chapters) {
      // A heading taken as a chapter's title must be removed from that chapter's body.
      EXPECT_EQ(chapter.text.find(chapter.title), std::string::npos) << "title repeated in the body: " << chapter.text;
      // No chapter may keep the phrase "not read aloud"; any text holding it must have been left
      // out.
      EXPECT_EQ(chapter.text.find("not read aloud"), std::string::npos);
    }
  }
}

// Each file fails at a different step: opening, the extension, finding text, or parsing the
// format.
TEST(BookReader, RefusesWhatItCannotRead) {
  TempDir dir;
  writeFile(dir / "empty.txt", "  \n\n \t\n");
  writeFile(dir / "broken.epub", "this is no zip file");
  writeFile(dir / "broken.docx", "PK but not really");
  writeFile(dir / "broken.pdf", "%PDF-1.4 nothing else");
  writeFile(dir / "plain.rtf", "just text, no rtf header");
  writeFile(dir / "book.mobi", "text");
  writeFile(dir / "noext", "text");
  struct Case {
    std::string path;
    std::string reasonStart;
  };
  const std::vector<Case> cases = {
      {dir / "missing.txt", "cannot read " + (dir / "missing.txt") + ": No such file or directory"},
      {dir.path() + "/", "unsupported book type (no extension)"},
      {dir / "book.mobi", "unsupported book type .mobi"},
      {dir / "noext", "unsupported book type (no extension)"},
      {dir / "empty.txt", "no text to read in " + (dir / "empty.txt")},
      {dir / "broken.epub", "cannot read " + (dir / "broken.epub") + ": not a readable zip file"},
      {dir / "broken.docx", "cannot read " + (dir / "broken.docx") + ": not a readable zip file"},
      {dir / "broken.pdf", "cannot read " + (dir / "broken.pdf") + ": not a readable PDF"},
      {dir / "plain.rtf", "cannot read " + (dir / "plain.rtf") + ": not an RTF document"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto book = app::readBook(c.path);
    ASSERT_FALSE(book);
    // Only the start of the reason is compared, so the reader may add detail after it.
    EXPECT_EQ(book.reason().substr(0, c.reasonStart.size()), c.reasonStart) << book.reason();
  }
}

TEST(BookReader, GivesUtf8WhateverTheBytes) {
  // The XML parser recovers from bytes that are not UTF-8 by passing them on.
  TempDir dir;
  // The lone byte after "Caf" is not valid UTF-8; both a Word file (through the XML parser) and
  // Markdown after a byte-order mark must still give valid UTF-8.
  writeDocx(dir / "bytes.docx", wordParagraph("Caf\xE9 au lait"));
  writeFile(dir / "bytes.md", "\xEF\xBB\xBF# Caf\xE9\n\nau lait\n");
  for (const std::string& path : {dir / "bytes.docx", dir / "bytes.md"}) {
    SCOPED_TRACE(path);
    const auto book = app::readBook(path);
    ASSERT_TRUE(book) << book.reason();
    ASSERT_EQ(book->chapters.size(), 1u);
    const std::string all = book->chapters[0].title + "\n" + book->chapters[0].text;
    EXPECT_TRUE(isValidUTF8(all)) << all;
    // The stray byte must be replaced, not dropped.
    EXPECT_NE(all.find("Caf\xEF\xBF\xBD"), std::string::npos) << all;
  }
}

TEST(Chapters, RecognisesHeadingLines) {
  struct Case {
    std::string line;
    bool heading;
    bool numberOnly;
  };
  const std::vector<Case> cases = {
      {"Chapter 1", true, true},
      {"CHAPTER ONE", true, true},
      {"Chapter twenty-one.", true, true},
      {"Part IV", true, true},
      {"Chapter 12: The Storm", true, false},
      {"Chapter 3 \xE2\x80\x94 Home", true, false},
      {"CHAPTER 2 THE RETURN", true, false},
      {"Prologue", true, false},
      {"Epilogue: Ten Years Later", true, false},
      {"Chapter 3 of the law says so.", false, false},
      {"Chapter ivory", false, false},
      {"Particles drift", false, false},
      {"Chapters 1 to 3", false, false},
      {"Introduction to the sea and its moods", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Starting with the opposite of the expected value proves that isChapterHeading writes
    // numberOnly in every case, even when the line is no heading.
    bool numberOnly = !c.numberOnly;
    EXPECT_EQ(app::isChapterHeading(c.line, &numberOnly), c.heading);
    EXPECT_EQ(numberOnly, c.numberOnly);
  }
}

TEST(Chapters, SplitsBlocksAtTheChapterLevel) {
  struct Case {
    // A Block is a heading level and its text; level 0 is body text.
    std::vector<Block> blocks;
    std::vector<Chapter> want;
    std::string why;
  };
  const std::vector<Case> cases = {
      {{{0, "Just words."}, {0, "More words."}}, {{"Book", "Just words.\n\nMore words."}}, "no headings: one chapter"},
      {{{1, "Title"}, {2, "A"}, {0, "a"}, {3, "Deep"}, {0, "d"}, {2, "B"}, {0, "b"}},
       {{"A", "a\n\nDeep\n\nd"}, {"B", "b"}},
       "a lone top heading is the book title; deeper headings stay text"},
      {{{1, "Title"}, {0, "Intro."}, {2, "A"}, {0, "a"}, {2, "B"}, {0, "b"}},
       {{"Title", "Intro."}, {"A", "a"}, {"B", "b"}},
       "text before the first chapter becomes a chapter named by the heading above it"},
      {{{0, "Before."}, {1, "Only"}, {0, "after"}},
       {{"Book", "Before."}, {"Only", "after"}},
       "a single heading level splits even when it occurs once"},
      {{{1, "Part One"}, {1, "Chapter 1"}, {0, "x"}, {1, "Chapter 2"}, {0, "y"}, {1, "Empty"}},
       {{"Part One: Chapter 1", "x"}, {"Chapter 2", "y"}},
       "an empty chapter's title goes before the next; a trailing empty one is dropped"},
      {{{1, ""}, {0, "x"}, {1, "B"}, {0, "y"}}, {{"Chapter 1", "x"}, {"B", "y"}}, "a blank heading gets a number"},
      {{{1, "Book"}, {2, "Part I"}, {3, "A"}, {0, "a"}, {3, "B"}, {0, "b"}, {2, "Part II"}, {3, "C"}, {0, "c"}},
       {{"Part I: A", "a"}, {"B", "b"}, {"Part II: C", "c"}},
       "two parts above chapters: the chapters split, each part goes before its first chapter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // "Book" is the title used when the text before any heading has nothing above it to name it.
    EXPECT_EQ(app::chaptersFromBlocks(c.blocks, "Book"), c.want);
  }
}

// Wrapped lines of one paragraph are joined with spaces; "Chapter 1: Into the Woods" starts a
// chapter mid-paragraph, while "Book 2. Then they went home" stays part of the sentence.
TEST(Chapters, PlainTextHeadings) {
  // A heading mid-paragraph (as PDF text has) counts only when it reads
  // like one; "Book 2. Then they went" is a wrapped sentence.
  const std::string text =
      "Opening line that is a sentence.\nChapter 1: Into the Woods\nThey walked\nBook 2. Then they went home\n"
      "and slept.\n\nCHAPTER TWO\nMore.";
  EXPECT_EQ(app::chaptersFromPlainText(text, "Book"),
            (std::vector<Chapter>{{"Book", "Opening line that is a sentence."},
                                  {"Chapter 1: Into the Woods", "They walked Book 2. Then they went home and slept."},
                                  {"CHAPTER TWO", "More."}}));
}

TEST(Chapters, PlainTextUnderlinesRulesAndDivisions) {
  struct Case {
    std::string text;
    std::vector<Chapter> want;
    std::string why;
  };
  // Each case is a whole plain-text book and the chapters it must become, titled "Book" where no
  // heading names them.
  const std::vector<Case> cases = {
      {"=====\nBook\n=====\n\nOne\n***\n\nAlpha.\n\nTwo\n***\n\nBeta.\n\nSub\n---\n\nGamma.",
       {{"One", "Alpha."}, {"Two", "Beta.\n\nSub\n\nGamma."}},
       "reST: an overlined title, chapters by their first underline, sections stay text"},
      {"Intro.\n\n* * *\n\nMore.\n\n+----+----+\n| a  | b  |\n+====+====+", {{"Book", "Intro.\n\nMore.\n\n| a | b |"}},
       "spaced rules and a table's borders are not read"},
      {"Text.\n\n    code line\n    ---------\n\nEnd.", {{"Book", "Text.\n\ncode line\n\nEnd."}},
       "an indented underline is code, not a heading (and its dashes are no words)"},
      {"Contents:\n\nPreface\n    1. Start\n\nPreface\n\nWords.\n\nCHAPTER I\n\nMore words.",
       {{"Book", "Contents:\n\nPreface 1. Start"}, {"Preface", "Words."}, {"CHAPTER I", "More words."}},
       "a contents entry with indented entries under it is no heading"},
      {"ADVENTURE I. A SCANDAL\n\nOne.\n\nII. THE LEAGUE\n\nTwo.\n\nI.\n\nThree.",
       {{"ADVENTURE I. A SCANDAL", "One."}, {"II. THE LEAGUE", "Two.\n\nI.\n\nThree."}},
       "numbered titles in capitals, named or not; a bare numeral is no title"},
      {"THE\n\nSECOND BOOK\n\nOF\n\nOPTICKS\n\n_PART I._\n\nText.\n\nAppendix A\n\nNotes\n\nMore.",
       {{"THE SECOND BOOK OF OPTICKS: PART I", "Text."}, {"Appendix A: Notes", "More."}},
       "a division set over several lines goes before its part; italic marks and letters for appendices"},
      {"Intro.\n\n\xE3\x80\x8C" "1\xE3\x80\x8D\n\nText.", {{"Book", "Intro.\n\nText."}}, "paragraph numbers are not read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(app::chaptersFromPlainText(c.text, "Book"), c.want);
  }
}

// A paragraph's outline level n becomes heading level n + 1: \outlinelevel0 gives 1, and style
// s2's \outlinelevel1 gives 2; the style named "heading 3" gives 3.
TEST(RtfText, HeadingsFromOutlineLevelsNotesAndInfo) {
  const std::string rtf =
      "{\\rtf1{\\info{\\title Sea Log}{\\author Ada Quill}}"
      "{\\stylesheet{\\s0 Normal;}{\\s2\\outlinelevel1 Custom;}{\\s3 heading 3;}{\\s9 Contents 1;}}"
      "\\pard\\s9 Chapter One\\tab 1\\par"
      "{\\field{\\*\\fldinst TOC \\\\o}{\\fldrslt Chapter One 1\\par}}"
      "\\pard\\outlinelevel0 Part\\par"
      "\\pard\\s2 Chapter One\\par"
      "\\pard Body{\\super\\chftn}{\\*\\footnote\\chftn A note\\par spanning.} text.\\par"
      "\\pard\\s3 Section\\par}";
  app::BookBudget budget;
  // Title and author come from the info group; contents-styled paragraphs and the TOC field's
  // result are not read.
  auto document = app::readRtfDocument(rtf, budget);
  ASSERT_TRUE(document) << document.reason();
  EXPECT_EQ(document->title, "Sea Log");
  EXPECT_EQ(document->author, "Ada Quill");
  std::vector<std::pair<int, std::string>> blocks;
  for (const Block& block : document->blocks) blocks.emplace_back(block.headingLevel, block.text);
  const std::vector<std::pair<int, std::string>> want = {
      {1, "Part"}, {2, "Chapter One"}, {0, "Body text."}, {0, "Note: A note spanning."}, {3, "Section"}};
  EXPECT_EQ(blocks, want) << "outline levels in the paragraph and its style, style names, notes after their "
                             "paragraph, contents entries and fields left out";
}

TEST(TextDecoding, TurnsAnyEncodingIntoUtf8) {
  struct Case {
    std::string bytes;
    std::string want;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"caf\xC3\xA9\r\nnext\rlast", "caf\xC3\xA9\nnext\nlast", "UTF-8 kept, line ends unified"},
      {"\xEF\xBB\xBFhi", "hi", "UTF-8 byte-order mark dropped"},
      {"\xEF\xBB\xBF" "a\xFF" "b", "a\xEF\xBF\xBD" "b", "after a UTF-8 mark, a bad byte is replaced"},
      {std::string("\xFF\xFEh\0\x00\xD8", 6), "h\xEF\xBF\xBD", "UTF-16 with a lone surrogate"},
      {"caf\xE9 \x93q\x94", "caf\xC3\xA9 \xE2\x80\x9Cq\xE2\x80\x9D", "not UTF-8: Windows-1252"},
      {std::string("\xFF\xFEh\0i\0=\xD8\x00\xDE", 10), "hi\xF0\x9F\x98\x80", "UTF-16LE with a surrogate pair"},
      {"\xC0\xAF", "\xC3\x80\xC2\xAF", "an overlong form is not UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(app::decodeText(c.bytes), c.want);
  }
}

// Before a backspace, only the character that follows is kept, whole even when it spans several
// bytes; a backspace with nothing before it on its line is dropped.
TEST(TextCleanup, UndoesOverstrikesAndLetterSpacing) {
  struct Case {
    std::string text;
    std::string want;
    std::string why;
  };
  const std::vector<Case> overstrikes = {
      {"M\bMa\ban", "Man", "bold: each letter struck twice"},
      {"_\bw_\ba_\by", "way", "underlined"},
      {"\xE2\x80\x99\b\xE2\x80\x99s", "\xE2\x80\x99s", "a character of three bytes struck twice"},
      {"\bno\n\bline", "no\nline", "nothing before the backspace on its line"},
      {"plain", "plain", "no backspace"},
  };
  for (const Case& c : overstrikes) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(app::removeOverstrikes(c.text), c.want);
  }
  // Single capitals joined by spaces become one word when there are three or more and the run
  // begins and ends at a word's edge; two letters, lowercase letters, or a run that touches a
  // longer word are left as they are.
  const std::vector<Case> spacing = {
      {"N O T E that", "NOTE that", "a spaced word"},
      {"(W A R N I N G)", "(WARNING)", "between brackets"},
      {"A B", "A B", "two letters are words"},
      {"the U S A today", "the USA today", "three capitals alone are one word"},
      {"N O Tes", "N O Tes", "the last letter begins a word"},
      {"aN O T", "aN O T", "the first letter ends a word"},
      {"n o t e", "n o t e", "small letters are left"},
  };
  for (const Case& c : spacing) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(app::joinLetterSpacing(c.text), c.want);
  }
}

TEST(RtfText, DecodesEscapesAndSkipsHiddenGroups) {
  struct Case {
    std::string rtf;
    std::string want;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"{\\rtf1{\\fonttbl{\\f0 Arial;}}{\\*\\unknown x}Hello\\par World}", "Hello\n\nWorld", "tables and \\* groups"},
      {"{\\rtf1\\uc1 caf\\u233?\\'e9 \\{x\\}}", "caf\xC3\xA9\xC3\xA9 {x}", "\\u with its fallback, \\'hh, escapes"},
      {"{\\rtf1\\uc2\\u8220\\'93\\'93q\\u8221??}", "\xE2\x80\x9Cq\xE2\x80\x9D", "\\uc2 skips two fallbacks"},
      {"{\\rtf1 a\\tab b\\line c\\emdash d{\\info{\\title T}}}",
       "a b\nc\xE2\x80\x94"
       "d",
       "symbols; info not read"},
      {"{\\rtf1\\b bold\\b0\\fs24  text}", "bold text", "formatting words carry no text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    app::BookBudget budget;
    auto text = app::rtfToText(c.rtf, budget);
    ASSERT_TRUE(text) << text.reason();
    EXPECT_EQ(*text, c.want);
  }
}

TEST(Epub, ReadsTheLinearPartsWithoutNavigation) {
  // The table of contents names only the first part: each part with a
  // heading is a chapter of its own, titled by it, not by a sidebar's.
  TempDir dir;
  // Three more parts are added to the default one-part book; c3 is in the manifest but marked
  // non-linear in the spine.
  EpubParts book;
  book.extraItems = R"(<item id="c2" href="c2.xhtml" media-type="application/xhtml+xml"/>)"
                    R"(<item id="c3" href="c3.xhtml" media-type="application/xhtml+xml"/>)"
                    R"(<item id="c4" href="c4.xhtml" media-type="application/xhtml+xml"/>)";
  book.spine = R"(<itemref idref="c1"/><itemref idref="c2"/><itemref idref="c3" linear="no"/><itemref idref="c4"/>)";
  // A navigation block with its own heading, placed before the real heading, must not give the
  // chapter its title.
  const std::string sidebar = R"(<div role="navigation"><h3>Navigation</h3><a href="c1.xhtml">back</a></div>)";
  book.parts = {{"c1.xhtml", "<h1>One</h1><p>First.</p>"},
                {"c2.xhtml", sidebar + "<nav><p>Skip me</p></nav><h1>Two</h1><p>Second.</p>"},
                {"c3.xhtml", "<h1>Hidden</h1><p>Out of the reading order.</p>"},
                {"c4.xhtml", sidebar + "<h2>Three</h2><p>Third.</p>"}};
  writeEpub(dir / "b.epub", book);
  auto read = app::readBook(dir / "b.epub");
  ASSERT_TRUE(read) << read.reason();
  // The non-linear part is dropped, and a part's h2 titles its chapter when it has no h1.
  EXPECT_EQ(read->chapters, (std::vector<Chapter>{{"One", "First."}, {"Two", "Second."}, {"Three", "Third."}}));
}

TEST(Epub, MarksListingsAndLeavesOutPageBreaks) {
  // A listing is kept as a fenced block (the speech front end says a cue in
  // its place), with no blank line inside; verse in a plain <pre> is text.
  TempDir dir;
  EpubParts book;
  // Page-break markers are found by epub:type or by role, and their page numbers are dropped from
  // the sentence.
  book.parts = {{"c1.xhtml",
                 "<h1>One</h1><p>Run<span epub:type=\"pagebreak\" xmlns:epub=\"http://www.idpf.org/2007/ops\""
                 " title=\"12\">12</span> this:</p>"
                 "<div class=\"highlight\"><pre>apt-get update\n\napt-get install foo</pre></div>"
                 "<pre><code>make</code></pre><pre>A verse\nof two lines</pre>"
                 "<p>Page<span role=\"doc-pagebreak\">13</span> done.</p>"}};
  writeEpub(dir / "b.epub", book);
  auto read = app::readBook(dir / "b.epub");
  ASSERT_TRUE(read) << read.reason();
  // A pre in a highlight block, or one holding code, becomes a fenced block with its blank line
  // removed; a plain pre is joined into one line.
  EXPECT_EQ(read->chapters,
            (std::vector<Chapter>{{"One",
                                   "Run this:\n\n```\napt-get update\napt-get install foo\n```\n\n```\nmake\n```\n\n"
                                   "A verse of two lines\n\nPage done."}}));
}

TEST(Docx, LeavesOutContentsFieldsAndEntries) {
  // A contents field spans paragraphs from its begin to its end mark; its
  // result (and any paragraph styled as a contents entry) is not read, the
  // fields inside other text are.
  TempDir dir;
  const auto field = [](const std::string& type) { return "<w:r><w:fldChar w:fldCharType=\"" + type + "\"/></w:r>"; };
  // The TOC field's begin, separate and end marks span three paragraphs; everything in them is
  // dropped, as is the TOC1-styled entry, while the PAGE field inside a sentence keeps its result
  // "7".
  writeDocx(dir / "toc.docx",
            "<w:p>" + field("begin") + R"(<w:r><w:instrText> TOC \o "1-3" </w:instrText></w:r>)" + field("separate") +
                "<w:r><w:t>Storm 1</w:t></w:r></w:p>" + wordParagraph("Ship 2") + "<w:p><w:r><w:t>Dawn 3</w:t></w:r>" +
                field("end") + "</w:p>" + R"(<w:p><w:pPr><w:pStyle w:val="TOC1"/></w:pPr><w:r><w:t>Entry 4</w:t></w:r></w:p>)" +
                "<w:p><w:r><w:t>Page </w:t></w:r>" + field("begin") +
                "<w:r><w:instrText>PAGE</w:instrText></w:r>" + field("separate") + "<w:r><w:t>7</w:t></w:r>" +
                field("end") + "<w:r><w:t> of the log.</w:t></w:r></w:p>");
  auto read = app::readBook(dir / "toc.docx");
  ASSERT_TRUE(read) << read.reason();
  // With no headings, the only chapter is named after the file, "toc".
  EXPECT_EQ(read->chapters, (std::vector<Chapter>{{"toc", "Page 7 of the log."}}));
}

TEST(EpubPaths, ResolveRelativeToTheirFolder) {
  struct Case {
    std::string base, href, want;
  };
  // A fragment is stripped and %20 decoded; "." parts go; ".." stops at the archive root instead
  // of climbing out; a leading "/" means the root; a fragment alone gives an empty path.
  const std::vector<Case> cases = {
      {"OEBPS/", "text/ch1.xhtml#p3", "OEBPS/text/ch1.xhtml"},
      {"OEBPS/text/", "../ch%202.xhtml", "OEBPS/ch 2.xhtml"},
      {"", "./a/./b.xhtml", "a/b.xhtml"},
      {"OEBPS/", "/root.xhtml", "root.xhtml"},
      {"OEBPS/", "../../escape.xhtml", "escape.xhtml"},
      {"OEBPS/", "#only-a-fragment", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + " + " + c.href);
    EXPECT_EQ(app::resolveArchivePath(c.base, c.href), c.want);
  }
}

TEST(Markdown, FrontMatterTitlesABookWithoutHeadings) {
  // A failed read still records the reason and returns no chapters, so the comparisons below go
  // on.
  const auto chapters = [](std::string_view source, const std::string& fallback) {
    app::BookBudget budget;
    auto read = app::chaptersFromMarkdown(source, fallback, budget);
    EXPECT_TRUE(read) << reasonOf(read);
    return read ? *read : std::vector<Chapter>{};
  };
  // A raw HTML block's visible text is read, as a web page's.
  EXPECT_EQ(chapters("---\ntitle: \"Sea Notes\"\nauthor: M\n---\nFirst *line*.\n\n<div>x</div>\n", "f"),
            (std::vector<Chapter>{{"Sea Notes", "First line.\n\nx"}}));
  // Without front matter and without headings, the fallback name titles the single chapter.
  EXPECT_EQ(chapters("No front matter.\n", "file name"), (std::vector<Chapter>{{"file name", "No front matter."}}));
}

}  // namespace
}  // namespace kestrune::test
