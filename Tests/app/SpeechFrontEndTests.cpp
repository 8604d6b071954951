// The speech front end: what each engine is given for a text, piece by
// piece, with the part of the source each piece speaks and its pause.
#include "speech/SpeechFrontEnd.hpp"

#include "speech/EnglishText.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune::test {
namespace {

using app::SpeechPause;
using app::SpeechStyle;
using Texts = std::vector<std::string>;

// plain is value-initialised, so the cases that use it see only the layout and sentence rules,
// never an abbreviation, number or address rewritten.
constexpr SpeechStyle plain{};  // no language's rules: only layout and sentences
constexpr SpeechStyle english{true, false, false, false, 400};
// flite differs from english only in its third flag, so the ASCII folding that FliteIsGivenAscii
// expects of flite, and that english does not do, follows from that flag.
constexpr SpeechStyle flite{true, false, true, false, 400};

// Runs the whole front end and keeps only each piece's spoken text, dropping source offsets and
// pauses, so a case can be written as a plain list of strings.
Texts texts(const std::string& source, const SpeechStyle& style) {
  Texts out;
  for (const app::SpeechPiece& piece : app::prepareSpeech(source, style)) out.push_back(piece.spoken.text);
  return out;
}

/// The pieces of an English voice joined, for cases that want one sentence.
std::string said(const std::string& source, const SpeechStyle& style = english) {
  std::string out;
  // The ternary keeps a separator off the first piece; a source that splits in two shows the cut,
  // as in "Baker Street in London. | Saint Paul".
  for (const std::string& text : texts(source, style)) out += (out.empty() ? "" : " | ") + text;
  return out;
}

// One input, the pieces expected from it in order, and the reason SCOPED_TRACE prints when that
// case fails.
struct Case {
  std::string input;
  Texts want;
  std::string why;
};

TEST(SpeechFrontEnd, SentencesEndWhereAReaderWouldStop) {
  // The empty source must give no pieces at all, not one empty piece; the last cases show a lone
  // line break, bare or after a carriage return, joining lines into one sentence while a blank
  // line ends one.
  const Case cases[] = {
      {"", {}, "nothing"},
      {"One. Two! Three? Four", {"One.", "Two!", "Three?", "Four"}, "each terminator, the last without one"},
      {"Mr. Darcy met Dr. Jones and St. John.", {"Mr. Darcy met Dr. Jones and St. John."}, "titles before names"},
      {"See e.g. the notes, i.e. these; cf. Smith vs. Jones.", {"See e.g. the notes, i.e. these; cf. Smith vs. Jones."},
       "Latin abbreviations"},
      {"No. 5 and Fig. 3 on p. 12, pp. 3-7, ch. 4 and Vol. II.", {"No. 5 and Fig. 3 on p. 12, pp. 3-7, ch. 4 and Vol. II."},
       "words abbreviated before numbers"},
      {"J. R. R. Tolkien wrote it. So did I. Then", {"J. R. R. Tolkien wrote it.", "So did I.", "Then"},
       "initials, but not \"I\""},
      {"It cost 2.50 in 1811. Wait... what?! Yes", {"It cost 2.50 in 1811.", "Wait... what?!", "Yes"},
       "decimals, ellipses and ?! runs"},
      {"\"Stop!\" he said. “Go.” She went.", {"\"Stop!\" he said.", "“Go.”", "She went."},
       "a lower-case word goes on; closing quotes stay"},
      {"Wait… and then… Nothing.", {"Wait… and then…", "Nothing."}, "the ellipsis character"},
      {"这是中文。第二句！好吗？", {"这是中文。", "第二句！", "好吗？"}, "Chinese and Japanese full stops, with no space"},
      {"Line one of a\nhard-wrapped paragraph\r\nends here.", {"Line one of a hard-wrapped paragraph ends here."},
       "a lone line break joins"},
      {"Para one\n\nPara two", {"Para one", "Para two"}, "a blank line ends one"},
  };
  for (const Case& c : cases) {
    // Without this label a failure in the loop would not say which entry of the array broke.
    SCOPED_TRACE(c.why);
    EXPECT_EQ(texts(c.input, plain), c.want);
  }
}

TEST(SpeechFrontEnd, LongSentencesAreCutAtClausesAndNeverInsideAWord) {
  // Three 30-byte clauses joined by ", " and "; " make 94 bytes; under a 40-byte limit no two
  // clauses fit in one piece, so each becomes its own piece, keeping its mark and a clause pause,
  // and the last has none.
  const std::string clause(30, 'a');
  const std::string words = "alpha beta gamma delta epsilon zeta eta theta iota kappa";
  struct LongCase {
    std::string input;
    std::size_t limit;
    Texts want;
    std::vector<SpeechPause> pauses;
    std::string why;
  };
  // In the word case the cuts fall at spaces and the space itself is dropped, giving pieces of 22,
  // 27 and 5 bytes; 20 letters with no space under a limit of 8 are cut at 8, 8 and 4; five
  // two-byte characters (10 bytes) give 8 bytes, four characters, then one, since a cut at an odd
  // byte would split a character.
  const LongCase cases[] = {
      {clause + ", " + clause + "; " + clause, 40, {clause + ",", clause + ";", clause}, {SpeechPause::clause, SpeechPause::clause, SpeechPause::none}, "at clause marks"},
      {words, 30, {"alpha beta gamma delta", "epsilon zeta eta theta iota", "kappa"}, {SpeechPause::none, SpeechPause::none, SpeechPause::none}, "else at a space"},
      {std::string(20, 'x'), 8, {"xxxxxxxx", "xxxxxxxx", "xxxx"}, {SpeechPause::none, SpeechPause::none, SpeechPause::none}, "a run without spaces, cut hard"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 8, {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "\xC3\xA9"}, {SpeechPause::none, SpeechPause::none}, "never inside a character"},
  };
  for (const LongCase& c : cases) {
    SCOPED_TRACE(c.why);
    // Starting from plain keeps the layout rules fixed, so only the length limit changes from case
    // to case.
    SpeechStyle style = plain;
    style.maximumLength = c.limit;
    const auto pieces = app::prepareSpeech(c.input, style);
    Texts got;
    std::vector<SpeechPause> pauses;
    for (const auto& p : pieces) {
      got.push_back(p.spoken.text);
      pauses.push_back(p.pause);
    }
    // Whole vectors are compared, so a piece too many or too few fails both expectations, not just
    // a count.
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(pauses, c.pauses);
  }
}

TEST(SpeechFrontEnd, PausesFollowSentencesParagraphsAndHeadings) {
  struct PauseCase {
    std::string input;
    std::vector<SpeechPause> want;
    std::string why;
  };
  // A text that ends without a terminator gives its last piece no pause. In the list case the
  // second item ends both a sentence and a paragraph and takes the paragraph pause, and a "* * *"
  // rule gives no piece of its own, only the paragraph pause on "One.".
  const PauseCase cases[] = {
      {"One. Two", {SpeechPause::sentence, SpeechPause::none}, "a sentence; the text ends without an end"},
      {"One.\n\nTwo.", {SpeechPause::paragraph, SpeechPause::sentence}, "a paragraph"},
      {"# Title\nText.", {SpeechPause::heading, SpeechPause::sentence}, "a Markdown heading"},
      {"Title\n=====\n\nText.", {SpeechPause::heading, SpeechPause::sentence}, "an underlined heading"},
      {"- one\n- two\n\nEnd", {SpeechPause::sentence, SpeechPause::paragraph, SpeechPause::none}, "list items end as sentences"},
      {"One.\n\n* * *\n\nTwo.", {SpeechPause::paragraph, SpeechPause::sentence}, "a rule is a paragraph's end"},
  };
  for (const PauseCase& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<SpeechPause> got;
    for (const auto& p : app::prepareSpeech(c.input, plain)) got.push_back(p.pause);
    EXPECT_EQ(got, c.want);
  }
  // english with its heading flag set: "CHAPTER IV. The Boy" must split in two, the numeral after
  // "CHAPTER" read as 4, and the last piece take the heading pause.
  SpeechStyle title = english;
  title.heading = true;
  const auto heading = app::prepareSpeech("CHAPTER IV. The Boy", title);
  ASSERT_EQ(heading.size(), 2u);
  EXPECT_EQ(heading.back().pause, SpeechPause::heading) << "a chapter's title ends as a heading";
  EXPECT_EQ(heading.front().spoken.text, "CHAPTER 4.");
  // The four pause lengths must rise strictly from clause to heading; any change to pauseSeconds
  // that reorders them fails one of these three.
  EXPECT_LT(app::pauseSeconds(SpeechPause::clause), app::pauseSeconds(SpeechPause::sentence));
  EXPECT_LT(app::pauseSeconds(SpeechPause::sentence), app::pauseSeconds(SpeechPause::paragraph));
  EXPECT_LT(app::pauseSeconds(SpeechPause::paragraph), app::pauseSeconds(SpeechPause::heading));
}

TEST(SpeechFrontEnd, MarkupAndFurnitureAreNeverSpoken) {
  // Run with english, since the numbered item's "1," and the "Code skipped." cue are English
  // output. Table borders and rules vanish while each row's cells are joined with ", ".
  const Case cases[] = {
      {"Some **bold**, *italic*, __strong__ and _Gutenberg italics_ text.", {"Some bold, italic, strong and Gutenberg italics text."}, "emphasis marks"},
      {"# Heading ##\nText", {"Heading", "Text"}, "heading hashes"},
      {"- first\n* second\n+ third\n1. fourth", {"first", "second", "third", "1, fourth"}, "bullets; a number is read"},
      {"Read [the guide](https://example.org/guide) and ![a cat](cat.png) now.", {"Read the guide and a cat now."}, "links are their text"},
      {"Use `apt-get` here.", {"Use apt-get here."}, "code spans lose their backquotes"},
      {"Before\n```sh\napt-get install foo\necho done\n```\nAfter", {"Before", "Code skipped.", "After"}, "fenced code is a cue"},
      {"A claim [12] and another [3, 4–6] and [Pg 12] here.", {"A claim and another and here."}, "citations and page marks"},
      {"Footnote\xC2\xB9 and note\xE2\x81\xB4 here.", {"Footnote and note here."}, "superscript note numbers"},
      {"Text\n==========\n----------\n+------+-----+\n| a | b |\n|---|---|\n| c | d |", {"Text", "a, b", "c, d"}, "rules, borders, table rows"},
      {"Box \xE2\x94\x82 drawing \xE2\x94\x80\xE2\x94\x80\xE2\x94\x80 here", {"Box drawing here"}, "box drawing"},
      {"Oh!--how nice -- really.—Then", {"Oh! — how nice — really. — Then"}, "hyphens are a dash; a dash stands apart"},
      {"a ====== b ~~~~ c .... d", {"a b c d"}, "runs of a symbol"},
      {"snake_case and file_name", {"snake case and file name"}, "an underscore inside a word is a space"},
      {"> quoted line\n> goes on", {"quoted line goes on"}, "quote marks"},
  };
  // Each case expects its whole split, so a markup line that wrongly became its own piece, or
  // merged with a neighbour, fails too.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(texts(c.input, english), c.want);
  }
}

TEST(SpeechFrontEnd, AddressesAreTheirSite) {
  // The full stop after an address stays with the sentence, and a closing bracket that did not
  // open inside the address is kept; with english a site is read as "a link to" it.
  const Case cases[] = {
      {"See https://www.debian.org/doc/manuals/index.html for more.", {"See a link to debian.org for more."}, "a URL is its site"},
      {"Go to http://example.com:8080/x?y=1.", {"Go to a link to example.com."}, "port, path and query go; the full stop stays"},
      {"(see www.kernel.org/doc)", {"(see a link to kernel.org)"}, "a bracket that did not open the address"},
      {"Mail jo.smith@example.org today.", {"Mail jo.smith at example.org today."}, "an e-mail address"},
      {"<https://lwn.net/Articles/1/>", {"a link to lwn.net"}, "an autolink"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(texts(c.input, english), c.want);
  }
  // Under plain the site is given bare, with no "a link to".
  EXPECT_EQ(texts("See https://www.debian.org/doc/ here.", plain), Texts{"See debian.org here."})
      << "other languages hear the site alone";
  // Fenced code under plain gives no piece at all, where english gives the "Code skipped." cue.
  EXPECT_EQ(texts("```\ncode\n```", plain), Texts{}) << "and no English cue";
}

TEST(SpeechFrontEnd, EnglishNormalisation) {
  struct Said {
    std::string input;
    std::string want;
    std::string why;
  };
  // Each want is the pieces joined by said; the one " | " marks where "London." ends a sentence,
  // so "St." after a number and before a lower-case word is Street and does not end one, while
  // "St." before a name is Saint.
  const Said cases[] = {
      {"Mr. and Mrs. Bennet met Dr. Jones and Prof. Lee.", "Mister and Missus Bennet met Doctor Jones and Professor Lee.", "titles"},
      {"He lived at 5 Baker St. in London. St. Paul", "He lived at 5 Baker Street in London. | Saint Paul", "St. as street and as saint"},
      {"No. 5, Fig. 3, p. 12, pp. 3–7, ch. 4, vol. 2", "number 5, figure 3, page 12, pages 3 to 7, chapter 4, volume 2", "numbered abbreviations"},
      {"Cats vs. dogs, e.g. these, i.e. those, etc.", "Cats versus dogs, for example these, that is those, et cetera.", "Latin abbreviations"},
      {"Chapter IV, Part II, Book XII, Act III, Scene V", "Chapter 4, Part 2, Book 12, Act 3, Scene 5", "numerals after a numbered word"},
      {"Henry VIII and Louis XIV met Elizabeth II.", "Henry the 8th and Louis the 14th met Elizabeth the 2nd.", "regnal numbers"},
      {"I think MIX and CIVIL DC are words; so is I.", "I think MIX and CIVIL DC are words; so is I.", "words and acronyms stay"},
      {"In 1811 and 1900 and 2005 and 2024, the 1960s.", "In eighteen eleven and nineteen hundred and two thousand five and twenty twenty-four, the nineteen sixties.", "years and decades"},
      {"On 2024-05-12 and 12/25/1999 and 31/01/2000.", "On May 12th, twenty twenty-four and December 25th, nineteen ninety-nine and January 31st, two thousand.", "ISO and numeric dates"},
      {"From 1811–1820, pages 3-7.", "From eighteen eleven to eighteen twenty, pages 3 to 7.", "ranges"},
      {"It costs £5, $3.50, €1 and $2 million.", "It costs 5 pounds, 3 dollars and 50 cents, 1 euro and 2 million dollars.", "currency"},
      {"About 25% at 25 °C ± 0.5 °C and 98.6°F.", "About 25 percent at 25 degrees Celsius plus or minus 0.5 degrees Celsius and 98.6 degrees Fahrenheit.", "percentages and temperatures"},
      {"3 × 4 → 12, § 5, © 2020 Foo & Bar", "3 times 4 to 12, section 5, copyright twenty twenty Foo and Bar", "symbols"},
      {"Version 1.2.3 or v2.0 is out.", "Version 1 point 2 point 3 or version 2.0 is out.", "versions"},
      {"Call 555-123-4567 or 555-1234.", "Call 5 5 5, 1 2 3, 4 5 6 7 or 5 5 5, 1 2 3 4.", "telephone-like digit groups"},
  };
  for (const Said& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(said(c.input), c.want);
  }
  // With plain the same titles, year and numeral pass through unchanged.
  EXPECT_EQ(said("Mr. Smith in 1811, Henry VIII.", plain), "Mr. Smith in 1811, Henry VIII.")
      << "other languages keep their engine's rules";
  // Called directly: 1905 reads with "oh", where the cases above give 1811 as "eighteen eleven"
  // and 1900 as "nineteen hundred".
  EXPECT_EQ(app::yearWords(1905), "nineteen oh five");
}

TEST(SpeechFrontEnd, FliteIsGivenAscii) {
  const Case folds[] = {
      {"Café, naïve Brontë, Ångström, Straße, Æsop, Łódź.", {"Cafe, naive Bronte, Angstrom, Strasse, AEsop, Lodz."}, "letters lose their marks"},
      {"“Quoted” and ‘single’ — dash – here…", {"\"Quoted\" and 'single', dash, here..."}, "quotes, dashes, ellipsis"},
      {"It is £5 and 25 °C ± 0.5 °C.", {"It is 5 pounds and 25 degrees Celsius plus or minus 0.5 degrees Celsius."}, "symbols are words"},
      {"x\xC2\xA0y 中文 z", {"x y z"}, "other spaces; what has no reading goes"},
  };
  for (const Case& c : folds) {
    SCOPED_TRACE(c.why);
    // With flite the marked letters lose their marks, typographic quotes and dashes become ASCII,
    // symbols become words, and text with no reading is dropped.
    EXPECT_EQ(texts(c.input, flite), c.want);
  }
  // The same letters given to english keep their marks.
  EXPECT_EQ(texts("Café Brontë", english), Texts{"Café Brontë"}) << "espeak-ng keeps the text";
}

TEST(SpeechFrontEnd, EachPieceKnowsTheSourceItSpeaksAndItsWords) {
  // Two leading spaces, emphasis marks and a citation "[3]" lie around the sentences; none of them
  // may widen a piece's span.
  const std::string source = "  Intro **here**.\n\nDr. Smith paid £5 for the café. [3] Done";
  const auto pieces = app::prepareSpeech(source, flite);
  Texts spans;
  // sourceBegin and sourceEnd are offsets into source; the first span starts after the spaces and
  // keeps the "**", and the second stops before " [3]".
  for (const auto& p : pieces) spans.push_back(source.substr(p.sourceBegin, p.sourceEnd - p.sourceBegin));
  EXPECT_EQ(spans, (Texts{"Intro **here**.", "Dr. Smith paid £5 for the café.", "Done"}));
  ASSERT_EQ(pieces.size(), 3u);
  // Every word the engine is given leads back to the words of the source.
  const app::MappedText& spoken = pieces[1].spoken;
  ASSERT_EQ(spoken.text, "Doctor Smith paid 5 pounds for the cafe.");
  // Finds a word's first occurrence in the spoken text and maps its start and its one-past-the-end
  // offset back through the MappedText, so an expansion leads back to the whole source it came
  // from: "5 pounds" to "£5", "Doctor" to "Dr." with its full stop.
  const auto sourceOf = [&](std::string_view word) {
    const std::size_t at = spoken.text.find(word);
    const std::size_t begin = spoken.sourceBegin(at);
    return source.substr(begin, spoken.sourceEnd(at + word.size()) - begin);
  };
  EXPECT_EQ(sourceOf("Doctor"), "Dr.");
  EXPECT_EQ(sourceOf("Smith"), "Smith");
  EXPECT_EQ(sourceOf("5 pounds"), "£5");
  EXPECT_EQ(sourceOf("cafe"), "café");
}

TEST(SpeechFrontEnd, HostileTextStaysLinear) {
  // Each of these once made a naive pass quadratic or unbounded; each is
  // read in one go here (the fuzz target covers the rest).
  const std::string big(1 << 20, '[');
  const std::string stars = [] {
    std::string s;
    // 200,000 repetitions of "*a_", 600,000 bytes of emphasis marks and underscores that never
    // pair into markup.
    for (int i = 0; i < 200000; ++i) s += "*a_";
    return s;
  }();
  // An address prefix followed by a megabyte of closing brackets and no site.
  const std::string address = "http://" + std::string(1 << 20, ')');
  for (const std::string* text : {&big, &stars, &address}) {
    const auto pieces = app::prepareSpeech(*text, flite);
    for (const auto& p : pieces) {
      // Only the invariants are checked here: each span lies inside the text in order, and no
      // spoken piece exceeds 2000 bytes.
      EXPECT_LE(p.sourceBegin, p.sourceEnd);
      EXPECT_LE(p.sourceEnd, text->size());
      EXPECT_LE(p.spoken.text.size(), 2000u);
    }
  }
}

}  // namespace
}  // namespace kestrune::test
