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

struct BookText {
  std::string title;
  std::optional<std::string> author;
  std::vector<std::string> titles;
  std::string spoken;  // every chapter's title and text
};

std::optional<BookText> bookText(const std::string& book) {
  const AppRun run = runApp({"--book-text", fixture(book)});
  if (run.status != 0) {
    ADD_FAILURE() << book << ": status " << run.status << ", " << run.err;
    return std::nullopt;
  }
  const json document = json::parse(run.out);
  BookText text{document.at("title"), std::nullopt, {}, {}};
  if (!document.at("author").is_null()) text.author = document.at("author").get<std::string>();
  for (const json& chapter : document.at("chapters")) {
    text.titles.push_back(chapter.at("title"));
    text.spoken += chapter.at("title").get<std::string>() + "\n" + chapter.at("text").get<std::string>() + "\n";
  }
  return text;
}

TEST(BookStructure, ChaptersAuthorAndNothingButTheBook) {
  struct Case {
    std::string book;
    std::string title;
    std::vector<std::string> titles;
    std::optional<std::string> author;
    std::vector<std::string> spoken;    // said, in this order
    std::vector<std::string> unspoken;  // never said
    std::string why;
  };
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const auto text = bookText(c.book);
    if (!text) continue;
    EXPECT_EQ(text->title, c.title);
    EXPECT_EQ(text->author, c.author);
    std::vector<std::string> titles = text->titles;
    // A title page or preface before the first chapter is the book's.
    if (!titles.empty() && titles.size() == c.titles.size() + 1) titles.erase(titles.begin());
    EXPECT_EQ(titles, c.titles) << text->spoken;
    std::size_t at = 0;
    for (const std::string& words : c.spoken) {
      const std::size_t found = text->spoken.find(words, at);
      EXPECT_NE(found, std::string::npos) << "not said (in order): " << words << "\n" << text->spoken;
      if (found != std::string::npos) at = found + words.size();
    }
    for (const std::string& words : c.unspoken) {
      EXPECT_EQ(text->spoken.find(words), std::string::npos) << "said: " << words << "\n" << text->spoken;
    }
  }
}

}  // namespace
}  // namespace kestrune::test
