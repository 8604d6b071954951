// PDF books as real writers make them (pdfLaTeX, LibreOffice, groff,
// img2pdf; Tests/app/data/pdf), read through `Kestrune --book-text`: the
// chapters a listener gets and nothing of the page furniture, contents or
// index. Also the PDF reader's small rules on their own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "Fixtures.hpp"
#include "TempDir.hpp"
#include "books/PageFurniture.hpp"
#include "books/PdfChapters.hpp"
#include "books/PdfOutline.hpp"
#include "books/PdfParagraphs.hpp"
#include "books/ReferencePages.hpp"

// Declared here so posix_spawn can pass the test's own environment on to the child.
extern char** environ;

namespace kestrune::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

/// What `Kestrune --book-text <book>` printed and how it ended.
struct BookTextRun {
  // When the child was killed by a signal, this holds 128 plus the signal number.
  std::optional<int> status;  // nothing when it did not end in time
  std::string out;
  std::string err;
};

// Runs the app on one book: stdin reads from /dev/null, stdout and stderr go to files in a
// temporary directory, and the child gets up to 120 seconds before it is killed. Both files are
// read before returning, while the directory still exists. If the spawn fails, the run comes back
// with an empty status and empty output, and the test is already marked as failed.
BookTextRun runBookText(const std::string& book) {
  TempDir dir;
  const std::string outPath = dir / "out";
  const std::string errPath = dir / "err";
  std::vector<std::string> argv = {KESTRUNE_APP_BINARY, "--book-text", book};
  std::vector<char*> pointers;
  // The pointers point into argv's strings, so argv must outlive the spawn call. The list ends in
  // a null pointer, as exec-style argument arrays must.
  for (std::string& argument : argv) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With /dev/null as stdin, a child that reads input gets end of file and cannot block on the
  // test's terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // O_TRUNC empties any earlier output, and 0600 keeps the files private to the test's user.
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  // posix_spawn returns an error number instead of setting errno. It is given a path, not a name,
  // so PATH is never searched.
  const int spawned = ::posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
  // The actions can be destroyed whatever the outcome, because the spawn has already applied them.
  posix_spawn_file_actions_destroy(&actions);
  BookTextRun run;
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << KESTRUNE_APP_BINARY;
    return run;
  }
  int raw = 0;
  // WNOHANG keeps waitpid from blocking, so the wait can end at its deadline. The condition turns
  // true only once the child has been reaped.
  if (waitUntil([&] { return ::waitpid(pid, &raw, WNOHANG) == pid; }, 120s)) {
    // Without WUNTRACED, waitpid reports only an exit or a signal death. A crash on SIGSEGV (11),
    // for example, is recorded as 139.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  } else {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &raw, 0);
  }
  // The output is read even after a kill, so a timed-out run still shows what it printed in the
  // failure messages.
  run.out = readFile(outPath);
  run.err = readFile(errPath);
  return run;
}

/// `paragraph` `count` times, as paragraphs of a chapter's text.
std::string repeated(const std::string& paragraph, int count) {
  // Paragraphs are separated by a blank line, with none before the first. A count of 3 gives
  // "p\n\np\n\np", and a count of 0 gives an empty string.
  std::string text;
  for (int i = 0; i < count; ++i) text += (i > 0 ? "\n\n" : "") + paragraph;
  return text;
}

// The paragraphs of the fixtures' sources, as typeset with hyphens at line
// ends (voyage.tex) or in ragged and justified lines (logbook, keeper).
const std::string storm =
    "The keeper climbed the spiral staircase of the lighthouse while the meteorological instruments rattled "
    "unquestionably loudly against the whitewashed walls, and the correspondence from the harbourmaster lay unopened "
    "beside the extraordinary brass lantern. Outside, the circumnavigating schooner struggled against the "
    "overwhelming northeasterly gale, its sails torn and its navigational equipment entirely useless.";
const std::string ship =
    "By the morning the schooner had drifted dangerously close to the treacherous reef, and the keeper signalled "
    "enthusiastically with the auxiliary lamp until the bewildered captain understood the unmistakable warning and "
    "turned his vessel towards the sheltered anchorage.";
const std::string fog =
    "On the homeward passage an impenetrable fog descended upon the archipelago, and the crew navigated by "
    "listening attentively for the melancholy bell of the lighthouse, counting the intervals between its strokes "
    "with considerable concentration.";
const std::string harbour =
    "At last the schooner entered the harbour, where the townspeople assembled along the quayside to welcome the "
    "weatherbeaten sailors home, and the keeper received a commendation for her indefatigable watchfulness "
    "throughout the tempestuous season.";

// One fixture book and everything its `--book-text` output must show.
struct BookCase {
  std::string file;
  std::string title;
  std::optional<std::string> author;
  std::vector<std::pair<std::string, std::string>> chapters;  // title, text
  std::vector<std::string> junk;                              // printed on the pages, never to be read
  // Shown through SCOPED_TRACE, so a failure names the writer and layout being tested.
  std::string why;
};

TEST(PdfBooks, ReadsChaptersWithoutPageFurnitureContentsOrIndex) {
  // "The Lantern Room" is a section heading. It stays inside the chapter as a paragraph of its
  // own, between five storm paragraphs and three more, and starts no chapter.
  const std::string stormChapter = repeated(storm, 5) + "\n\nThe Lantern Room\n\n" + repeated(storm, 3);
  // Text that appears on the LaTeX pages but never in the source paragraphs: a chapter label, the
  // contents and index headings, leader dots, a part label, and the start of an index entry.
  const std::vector<std::string> latexJunk = {"CHAPTER", "Contents", "Index", ". .", "Part I", "lantern, "};
  // In the voyage books and the logbook, the title page is read as a first chapter under the
  // book's title: the author or subtitle becomes its text.
  const std::vector<BookCase> cases = {
      {"voyage.pdf",
       "The Lighthouse Voyage",
       "Mara Quill",
       {{"The Lighthouse Voyage", "Mara Quill"},
        {"I The Outward Voyage: The Storm", stormChapter},
        {"The Ship", repeated(ship, 7)},
        {"II The Homeward Voyage: The Fog Bell and the Long Night on the Outer Reef", repeated(fog, 8)},
        {"The Harbour", repeated(harbour, 7)}},
       latexJunk,
       "pdfLaTeX with an outline: chapters at its destinations under parts (a part without text prefixes its first "
       "chapter), the printed headings not repeated, the index entry left out"},
      {"voyage-plain.pdf",
       "The Lighthouse Voyage",
       std::nullopt,
       {{"The Lighthouse Voyage", "Mara Quill"},
        {"Part I: The Outward Voyage: Chapter 1: The Storm", stormChapter},
        {"Chapter 2: The Ship", repeated(ship, 7)},
        {"Part II: The Homeward Voyage: Chapter 3: The Fog Bell and the Long Night on the Outer Reef",
         repeated(fog, 8)},
        {"Chapter 4: The Harbour", repeated(harbour, 7)}},
       latexJunk,
       "pdfLaTeX without an outline: headings by their font, a title over four lines is one, labels take their "
       "titles, the title page names the book"},
      {"logbook.pdf",
       "The Keeper's Log",
       "Ada Lantern",
       {{"The Keeper's Log", "Kept at the Point Light through one autumn."},
        {"The Storm",
         repeated("The wind rose over the harbour before dusk, and the keeper climbed the stairs of the lighthouse to "
                  "light the great lamp. The rain drummed on the glass of the lantern room while she trimmed the wick "
                  "and wound the clockwork that turned the lens.",
                  14)},
        {"The Ship",
         repeated("At midnight a schooner drifted toward the rocks below the point. The keeper swung the beam across "
                  "its torn sails and rang the bell until the captain saw the warning and turned his ship toward the "
                  "open water.",
                  14)},
        {"The Morning",
         repeated("By morning the sea was calm and silver under a pale sky. The schooner lay at anchor in the bay, and "
                  "its captain rowed ashore to thank the keeper, who was asleep at last beside the cold lamp.",
                  14)}},
       {"The Keeper's Log", "Contents", "Page", ".."},
       "LibreOffice: destinations at the top of heading lines, a running header, \"Page N of M\", a contents page "
       "below text that is read"},
      {"keeper.pdf",
       "keeper",
       std::nullopt,
       {{"NAME", "keeper - tend the lamp of a lighthouse through the night"},
        {"SYNOPSIS", "keeper [--watch] [--bell] station"},
        {"DESCRIPTION",
         repeated("The keeper program lights the great lamp at dusk, winds the clockwork that turns the lens, and "
                  "keeps a record of every vessel that passes the point during the night. It watches the weather and "
                  "rings the fog bell when the visibility falls below the distance of the outer reef.",
                  20)},
        {"OPTIONS",
         repeated("The watch option keeps the keeper awake until the morning and reports every change of the wind. "
                  "The bell option rings the fog bell at the usual intervals even in clear weather, so that the crews "
                  "of passing ships can learn its sound.",
                  20)},
        {"KEEPING A LONG WATCH THROUGH THE WINTER NIGHTS ON THE OUTER POINT OF THE HARBOUR",
         repeated("During the winter the nights are long and the storms are frequent. The keeper trims the wick every "
                  "few hours, cleans the salt from the glass of the lantern room, and writes the state of the sea into "
                  "the log before each change of the watch.",
                  20)},
        {"FILES",
         repeated("The log of the station is kept in the lantern room beside the lamp, and the spare wicks are stored "
                  "in the cellar below the tower.",
                  2)},
        {"SEE ALSO", repeated("The harbourmaster keeps the charts of the coast and the tables of the tides.", 2)}},
       {"KEEPER", "Lighthouse Manual", "Lighthouse Tools", "Autumn"},
       "groff, no outline: bold section headings, header and footer on every page"},
  };
  const std::regex digit("[0-9]");
  // Matches a lowercase letter, a hyphen, a space and a lowercase letter, which is how a line-end
  // hyphen looks when it was left unjoined. A spaced dash such as "keeper - tend" has a space
  // before the hyphen and does not match.
  const std::regex brokenWord("[a-z]- [a-z]");
  for (const BookCase& c : cases) {
    SCOPED_TRACE(c.file + ": " + c.why);
    const BookTextRun run = runBookText(fixture("pdf/" + c.file));
    // ASSERT stops the test at the first book that fails, with stderr as the reason. A run that
    // timed out has an empty status, which also fails here.
    ASSERT_EQ(run.status, 0) << run.err;
    // json::parse throws on output that is not JSON, and gtest reports the thrown exception as a
    // failure of the test.
    const json book = json::parse(run.out);
    EXPECT_EQ(book["title"], c.title);
    // A book without a known author must report null, not an empty string.
    EXPECT_EQ(book["author"], c.author ? json(*c.author) : json(nullptr));
    std::vector<std::pair<std::string, std::string>> chapters;
    // The pairs keep the output's order, so one comparison checks the count, the order, the titles
    // and the texts together.
    for (const json& chapter : book["chapters"]) chapters.emplace_back(chapter["title"], chapter["text"]);
    EXPECT_EQ(chapters, c.chapters);
    // Whatever the chapters hold, none of the furniture: the sources have
    // no digits, so a digit is a page number, a header's or an entry's.
    for (const auto& [title, text] : chapters) {
      EXPECT_FALSE(std::regex_search(text, digit)) << title;
      EXPECT_FALSE(std::regex_search(text, brokenWord)) << title;
      // Each junk string is searched for as a plain substring anywhere in the text.
      for (const std::string& junk : c.junk) EXPECT_EQ(text.find(junk), std::string::npos) << title << ": " << junk;
    }
  }
}

// A PDF without text must end with exit status 1, print nothing on stdout, and write exactly one
// error line that says what to do.
TEST(PdfBooks, RefusesAScanWithWhatWouldHelp) {
  const std::string scan = fixture("pdf/scan.pdf");
  const BookTextRun run = runBookText(scan);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "error: " + scan + " has no text to read (a scanned PDF needs text recognition first)\n");
}

TEST(PageFurniture, TellsPageNumbersAndMasksNumbers) {
  struct Case {
    std::string line;
    bool pageNumber;
    std::string key;
  };
  // The key lowercases the line and replaces each Arabic or Roman number with '#'. "Version 1.2.3
  // of 2024" becomes "version #.#.# of #", keeping the dots. A page-number line holds nothing but
  // numbers and marks around them, so "12 monkeys" and "Preface xiii" are not page numbers.
  const std::vector<Case> cases = {
      {"12", true, "#"},
      {"xii", true, "#"},
      {"- 4 -", true, "- # -"},
      {"2 / 233", true, "# / #"},
      {"Page 4 of 20", true, "page # of #"},
      {"Chapter 7: Reference 11", false, "chapter #: reference #"},
      {"Preface xiii", false, "preface #"},
      {"12 monkeys", false, "# monkeys"},
      {"Version 1.2.3 of 2024", false, "version #.#.# of #"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(app::isPageNumberLine(c.line), c.pageNumber);
    EXPECT_EQ(app::furnitureKey(c.line), c.key);
  }
}

TEST(ReferencePages, ReadsTheNumbersOfContentsAndIndexEntries) {
  struct Case {
    std::string line;
    std::vector<int> numbers;
    std::string why;
  };
  // A Roman page yields 0, and a range such as "61–63" yields only its two ends. The en dash
  // literal is split from "63" because a \x escape takes every hex digit that follows it.
  const std::vector<Case> cases = {
      {"3.1 Shell Syntax . . . . . . . 7", {7}, "spaced leader"},
      {"The Storm.......................3", {3}, "leader run into the number"},
      {"alias, 54, 61\xE2\x80\x93"
       "63",
       {54, 61, 63},
       "index entry with a range"},
      {"Preface . . . . xii", {0}, "Roman page"},
      {"!= . . . . . 10", {10}, "a symbol's entry has a leader instead of letters"},
      {"it came in version 2", {2}, "a sentence may end so: the page as a whole decides"},
      {"1999", {}, "no letters"},
      {"see page 12)", {}, "not at the end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(app::entryPageNumbers(c.line), c.numbers) << c.line;
  }
}

TEST(PdfParagraphs, JoinsWordsBrokenAtLineEnds) {
  struct Case {
    std::string text;
    std::string line;
    std::string want;
  };
  // A lowercase word after a trailing hyphen is joined without the hyphen. A capital keeps both
  // the hyphen and the space, a spaced dash stays as it is, an empty text takes the line alone,
  // and anything else is joined with one space.
  const std::vector<Case> cases = {
      {"some-", "thing", "something"}, {"well-", "Known", "well- Known"},  // a capital: a compound, or a name, goes on
      {"a -", "dash", "a - dash"},     {"", "first", "first"},
      {"end.", "next", "end. next"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    app::appendLine(text, c.line);
    EXPECT_EQ(text, c.want) << c.text << " + " << c.line;
  }
}

TEST(PdfChapters, KnowsTheLinesThatPrintAHeading) {
  struct Case {
    std::string line;
    std::string title;
    bool heading;
  };
  // A line prints the heading when it is one of the following: a label ("Chapter 3", "CHAPTER",
  // "Appendix A"), a spelled number, the title in capitals, the title after a section number, the
  // title with a curly apostrophe where it has a straight one, or the first line of a wrapped
  // title. Prose that merely shares words with the title is not, and an empty line never is.
  const std::vector<Case> cases = {
      {"Chapter 3", "Basic Shell Features", true},
      {"CHAPTER", "Managing Packages", true},
      {"FIVE", "Managing Packages", true},
      {"MANAGING PACKAGES", "Managing Packages", true},
      {"3.2 Shell Commands", "Shell Commands", true},
      {"Appendix A", "Copying", true},
      {"Debian New Maintainers\xE2\x80\x99 Guide", "Debian New Maintainers' Guide", true},
      {"The Fog Bell and the Long", "The Fog Bell and the Long Night on the Outer Reef", true},
      {"Bash is the shell", "Basic Shell Features", false},
      {"", "Anything", false},
  };
  for (const Case& c : cases) EXPECT_EQ(app::isHeadingOf(c.line, c.title), c.heading) << c.line << " / " << c.title;
}

TEST(PdfOutline, ChoosesTheLevelOfChapters) {
  using app::OutlineEntry;
  // Every entry built here has page 0 and an empty third field, so these cases choose chapters by
  // the outline's shape alone.
  auto entry = [](std::string title, std::vector<OutlineEntry> children = {}) {
    return OutlineEntry{std::move(title), 0, std::nullopt, std::move(children)};
  };
  const std::vector<OutlineEntry> four = {entry("One"), entry("Two"), entry("Three"), entry("Four")};
  struct Case {
    std::vector<OutlineEntry> outline;
    std::vector<std::string> titles;
    std::string why;
  };
  const std::vector<Case> cases = {
      {{entry("One", {entry("One.A")}), entry("Two"), entry("Three"), entry("Four")},
       {"One", "Two", "Three", "Four"},
       "four entries or more are the chapters; sections stay in their text"},
      {{entry("The Book", four)}, {"One", "Two", "Three", "Four"}, "a lone book title is no chapter"},
      {{entry("Part A", {entry("One"), entry("Two")}), entry("Part B", {entry("Three"), entry("Four")}),
        entry("Afterword")},
       {"Part A", "One", "Two", "Part B", "Three", "Four", "Afterword"},
       "parts stay as starts of their own, a childless entry stays a chapter"},
      {{entry("Contents", {entry("Part A", four)})}, {"One", "Two", "Three", "Four"}, "down two levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<std::string> titles;
    for (const app::ChapterStart& start : app::chapterStarts(c.outline)) titles.push_back(start.title);
    EXPECT_EQ(titles, c.titles);
  }
  // Shares of the pages: an entry with sections that holds 40 % of the
  // book or more is no chapter of its own; its sections are the chapters.
  auto at = [](std::string title, int page, std::vector<OutlineEntry> children = {}) {
    return OutlineEntry{std::move(title), page, std::nullopt, std::move(children)};
  };
  const std::vector<OutlineEntry> manual = {
      at("Preface", 0), at("Part A", 2, {at("One", 2), at("Two", 20), at("Three", 40)}),
      at("Part B", 60, {at("Four", 60), at("Five", 70)}), at("Glossary", 80), at("Index", 90)};
  struct Share {
    int pages;
    std::vector<std::string> titles;
    std::string why;
  };
  const std::vector<Share> shares = {
      {100, {"Preface", "Part A", "One", "Two", "Three", "Part B", "Four", "Five", "Glossary", "Index"},
       "part A holds 58 of 100 pages: every part is split"},
      {200, {"Preface", "Part A", "Part B", "Glossary", "Index"}, "the index runs to page 200: no part holds 40 %"},
      {0, {"Preface", "Part A", "Part B", "Glossary", "Index"}, "pages unknown: shares are not weighed"},
  };
  for (const Share& c : shares) {
    SCOPED_TRACE(c.why);
    std::vector<std::string> titles;
    // The second argument is the book's page count. When it is 0, no share is weighed and the
    // result is the same as for 200 pages.
    for (const app::ChapterStart& start : app::chapterStarts(manual, c.pages)) titles.push_back(start.title);
    EXPECT_EQ(titles, c.titles);
  }
}

}  // namespace
}  // namespace kestrune::test
