// Hostile books against the real renderer and book-text mode, each kind of
// attack built from a few lines at test time: every one ends in an "error:"
// line naming what was too large or too deep, with exit status 1, no file
// left and the address space capped (an unbounded read fails the test by
// running out of it). Legal books just inside the limits are read.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "AppRun.hpp"
#include "BookMaker.hpp"
#include "Fixtures.hpp"
#include "OutcomeText.hpp"
#include "TempDir.hpp"
#include "books/BookText.hpp"

namespace kestrune::test {
namespace {

using json = nlohmann::json;

/// A DOCTYPE declaring entity "big" of 100,000 characters: each reference
/// stands for that much text while the file stays small.
std::string bigEntity(const std::string& root) {
  return "<!DOCTYPE " + root + " [<!ENTITY big \"" + std::string(99999, 'x') + " \">]>";
}

/// Renders `book` into `folder`/out.m4b, under the address-space cap.
AppRun render(const std::string& book, const std::string& folder) {
  return runApp({"--render-audiobook", book, folder + "/out.m4b"});
}

/// The book's text as --book-text prints it, or a failure with the error.
json bookText(const std::string& book) {
  const AppRun run = runApp({"--book-text", book});
  EXPECT_EQ(run.status, 0) << run.err;
  return json::parse(run.out, nullptr, false);
}

std::string allText(const json& book) {
  std::string text;
  if (!book.is_object()) return text;
  for (const json& chapter : book["chapters"]) text += chapter["title"].get<std::string>() + "\n" +
                                                       chapter["text"].get<std::string>() + "\n";
  return text;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

/// Runs the renderer on `book` and checks that it fails with `error` (the
/// text after "error: cannot read <book>: "), exit status 1, nothing left.
void expectRefused(const std::string& book, const std::string& error) {
  TempDir out;
  const AppRun run = render(book, out.path());
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.lines(), std::vector<std::string>{"error: cannot read " + book + ": " + error});
  EXPECT_TRUE(folderEntries(out.path()).empty()) << "a file was left";
}

TEST(HostileBooks, InternalEntitiesExpandOnlyAsFarAsTheirDocument) {
  TempDir dir;
  const std::string references = repeated("&big;", 20000);  // 2 GB of text if expanded
  writeDocx(dir / "bomb.docx", wordParagraph(references), bigEntity("w:document"));
  EpubParts ncx;
  ncx.ncxDoctype = bigEntity("ncx");
  ncx.ncxLabel = references;
  writeEpub(dir / "ncx.epub", ncx);
  EpubParts opf;
  opf.opfDoctype = bigEntity("package");
  opf.title = references;
  writeEpub(dir / "opf.epub", opf);
  struct Case {
    std::string book;
    std::string part;
  };
  for (const Case& c : {Case{dir / "bomb.docx", "word/document.xml"}, Case{dir / "ncx.epub", "OEBPS/toc.ncx"},
                        Case{dir / "opf.epub", "OEBPS/content.opf"}}) {
    SCOPED_TRACE(c.book);
    TempDir out;
    const AppRun run = render(c.book, out.path());
    EXPECT_EQ(run.status, 1) << run.err;
    const std::string want = "error: cannot read " + c.book + ": the XML entities in " + c.part + " expand past ";
    ASSERT_EQ(run.lines().size(), 1u) << run.err;
    EXPECT_EQ(run.lines()[0].substr(0, want.size()), want);
    EXPECT_TRUE(folderEntries(out.path()).empty());
  }

  // Entities used as a document may use them are read.
  writeDocx(dir / "fair.docx", wordParagraph("The &who; climbed. The &who; rested."),
            "<!DOCTYPE w:document [<!ENTITY who \"keeper\">]>");
  EXPECT_EQ(allText(bookText(dir / "fair.docx")), "fair\nThe keeper climbed. The keeper rested.\n");
}

TEST(HostileBooks, EachPartIsReadOnceAndTheBooksDataIsBounded) {
  TempDir dir;
  // A part of about a megabyte listed forty times: one reading of it.
  EpubParts repeatedPart;
  repeatedPart.spine = repeated(R"(<itemref idref="c1"/>)", 40);
  repeatedPart.parts = {{"c1.xhtml", "<h1>One</h1>" + repeated("<p>The keeper counted the steps once more.</p>", 24000)}};
  writeEpub(dir / "spine.epub", repeatedPart);
  const std::string text = allText(bookText(dir / "spine.epub"));
  EXPECT_EQ(occurrences(text, "The keeper counted the steps once more."), 24000u);

  // A part that decompresses past the book's data budget.
  EpubParts huge;
  huge.parts = {{"c1.xhtml", "<p>" + std::string(130u << 20, 'a') + "</p>"}};
  writeEpub(dir / "huge.epub", huge);
  expectRefused(dir / "huge.epub", "the book is too large: reading OEBPS/c1.xhtml takes it past 128 MiB");
}

/// `depth` levels of nesting in each book type, and the depth the reader
/// counts for it (its limit is 200).
struct Nesting {
  std::string file;
  std::function<std::string(std::size_t)> write;  // the file's content for a nesting of n
  std::function<std::size_t(std::size_t)> levels;  // the depth the reader sees for n
  std::string what;                                // the part named in the error
};

/// Checks a book nested `levels` deep against the limit of 200: read in
/// process when it fits or just past it (the reader's own answer, exactly),
/// and through the renderer when far past it (no crash, one error line).
void expectNesting(const std::string& book, std::size_t levels, bool farPast, const std::string& tooDeep) {
  SCOPED_TRACE(levels);
  if (farPast) {
    expectRefused(book, tooDeep);
  } else if (levels <= 200) {
    const auto read = app::readBook(book);
    ASSERT_TRUE(read) << read.reason();
    EXPECT_NE(read->chapters.back().text.find("Deep text."), std::string::npos) << "deep but legal nesting is read";
  } else {
    EXPECT_EQ(reasonOf(app::readBook(book)), "cannot read " + book + ": " + tooDeep);
  }
}

TEST(HostileBooks, NestingPastTheLimitIsRefusedAndUpToItRead) {
  TempDir dir;
  const std::vector<Nesting> kinds = {
      {"quotes.md", [](std::size_t n) { return std::string(n, '>') + " Deep text.\n"; },
       [](std::size_t n) { return n + 2; }, "the Markdown"},  // document, quotes, paragraph
      {"lists.md", [](std::size_t n) { return repeated("- ", n) + "Deep text.\n"; },
       [](std::size_t n) { return 2 * n + 2; }, "the Markdown"},  // a list and an item each
      {"emphasis.md", [](std::size_t n) { return repeated("*a ", n) + "Deep text." + repeated(" a*", n) + "\n"; },
       [](std::size_t n) { return n + 2; }, "the Markdown"},
      {"images.md", [](std::size_t n) { return repeated("![", n) + "Deep text." + repeated("](u)", n) + "\n"; },
       [](std::size_t n) { return n + 2; }, "the Markdown"},
      {"groups.rtf", [](std::size_t n) { return "{\\rtf1 " + std::string(n, '{') + "Deep text." + std::string(n, '}') + "}"; },
       [](std::size_t n) { return n + 1; }, "the RTF document's groups"},
  };
  for (const Nesting& kind : kinds) {
    SCOPED_TRACE(kind.file);
    std::size_t fits = 1;  // the deepest nesting within the limit
    while (kind.levels(fits + 1) <= 200) ++fits;
    for (const std::size_t n : {fits, fits + 1, std::size_t{100000}}) {
      writeFile(dir / kind.file, kind.write(n));
      expectNesting(dir / kind.file, kind.levels(n), n == 100000,
                    kind.what + " is nested too deeply (more than 200 levels)");
    }
  }

  // XML and HTML: the parser stops at the limit, long before libxml2's own
  // (which would lose the rest of the text silently).
  for (const std::size_t n : {std::size_t{197}, std::size_t{198}, std::size_t{100000}}) {
    EpubParts deep;  // html, body, the divs, p
    deep.parts = {{"c1.xhtml", repeated("<div>", n) + "<p>Deep text.</p>" + repeated("</div>", n)}};
    writeEpub(dir / "deep.epub", deep);
    // w:document, w:body, an sdt and its content each, w:p, w:r, w:t
    const std::size_t pairs = n == 197 ? 97 : n == 198 ? 98 : n;
    writeDocx(dir / "deep.docx", repeated("<w:sdt><w:sdtContent>", pairs) + wordParagraph("Deep text.") +
                                     repeated("</w:sdtContent></w:sdt>", pairs));
    expectNesting(dir / "deep.epub", n + 3, n == 100000, "OEBPS/c1.xhtml is nested too deeply (more than 200 levels)");
    expectNesting(dir / "deep.docx", 2 * pairs + 5, n == 100000,
                  "word/document.xml is nested too deeply (more than 200 levels)");
  }
}

TEST(HostileBooks, EveryReaderStopsAtTheTextDataAndMarkupBudgets) {
  struct Case {
    std::string file;
    app::BookLimits limits;
    std::string reason;  // after "cannot read <path>: "
  };
  app::BookLimits text;
  text.textBytes = 100;
  app::BookLimits data;
  data.dataBytes = 100;
  app::BookLimits nodes;
  nodes.markupNodes = 20;
  const std::string tooLong = "the book's text is too long: it passes 100 bytes";
  const std::vector<Case> cases = {
      {"lighthouse.txt", text, tooLong},
      {"lighthouse.md", text, tooLong},
      {"lighthouse.rtf", text, tooLong},
      {"lighthouse.epub", text, tooLong},
      {"lighthouse.docx", text, tooLong},
      {"lighthouse.pdf", text, tooLong},
      {"lighthouse.txt", data, "the book is too large: reading the file takes it past 100 bytes"},
      {"lighthouse.rtf", data, "the book is too large: reading the file takes it past 100 bytes"},
      {"lighthouse.epub", data, "the book is too large: reading META-INF/container.xml takes it past 100 bytes"},
      {"lighthouse.docx", data, "the book is too large: reading word/document.xml takes it past 100 bytes"},
      {"lighthouse.epub", nodes,
       "the book's markup is too large: OEBPS/content.opf takes it past 20 elements and text pieces"},
      {"lighthouse.docx", nodes,
       "the book's markup is too large: word/document.xml takes it past 20 elements and text pieces"},
      {"lighthouse.md", nodes, "the book's markup is too large: the Markdown takes it past 20 elements and text pieces"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + ": " + c.reason);
    const auto book = app::readBook(fixture(c.file), c.limits);
    EXPECT_EQ(reasonOf(book), "cannot read " + fixture(c.file) + ": " + c.reason);
  }
  for (const char* file : {"lighthouse.txt", "lighthouse.md", "lighthouse.rtf", "lighthouse.epub", "lighthouse.docx",
                           "lighthouse.pdf"}) {
    SCOPED_TRACE(file);
    EXPECT_TRUE(app::readBook(fixture(file))) << "the default limits read a real book";
  }
}

TEST(HostileBooks, APdfsObjectNumbersAreBoundedByItsSize) {
  // The PDF parser makes a table as long as the largest object number: a
  // damaged file of a few hundred bytes naming object 10,000,004 cost
  // 16 s and 430 MB before it was refused as unreadable.
  TempDir dir;
  const std::string start = "%PDF-1.4\n1 0 obj <</Type /Catalog /Pages 2 0 R>> endobj\n"
                            "2 0 obj <</Type /Pages /Kids [] /Count 0>> endobj\n";
  struct Case {
    std::string input;
    std::string want;  // after "cannot read <book>: "
    std::string why;
  };
  const std::vector<Case> cases = {
      {start + "10000004 0 obj <<>> endobj\ntrailer <</Root 1 0 R>>\n%%EOF\n",
       "the PDF's object table is too large: it numbers an object 10000004 in a file of 163 bytes",
       "a damaged file without a cross-reference table"},
      {start + "trailer\n<</Size 99999999 /Root 1 0 R>>\n%%EOF\n",
       "the PDF's object table is too large: it numbers an object 99999999 in a file of 151 bytes",
       "a trailer's count"},
      {start + "65000 0 obj <<>> endobj\ntrailer <</Root 1 0 R>>\n%%EOF\n", "no text", "within the allowance"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    writeFile(dir / "book.pdf", c.input);
    const auto began = std::chrono::steady_clock::now();
    const auto book = app::readBook(dir / "book.pdf");
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5)) << "generous: it takes milliseconds";
    if (c.want == "no text") {
      EXPECT_EQ(reasonOf(book), "no text to read in " + (dir / "book.pdf"));
    } else {
      EXPECT_EQ(reasonOf(book), "cannot read " + (dir / "book.pdf") + ": " + c.want);
    }
  }
}

TEST(HostileBooks, TextWorkIsLinearInTheBooksSize) {
  // A 5 MB book on one line, and one without a space, take about a second:
  // work quadratic in a line's or a word's length would take many minutes.
  // The bound is generous (the machine is shared, sanitizers are slow).
  TempDir dir;
  writeFile(dir / "line.txt", repeated("keeper ", 750000));
  writeFile(dir / "word.txt", std::string(5u << 20, 'k'));
  for (const std::string& book : {dir / "line.txt", dir / "word.txt"}) {
    SCOPED_TRACE(book);
    const AppRun run = runApp({"--book-text", book}, std::chrono::minutes(1));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_GT(run.out.size(), 5u << 20);
  }
}

}  // namespace
}  // namespace kestrune::test
