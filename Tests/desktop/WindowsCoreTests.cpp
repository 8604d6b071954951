// The parts of the window program that need no display: decoding the server's
// messages, the Reader's sentence arithmetic, and the render progress share.
#include <gtest/gtest.h>

#include "HighlightColors.hpp"
#include "Messages.hpp"
#include "RenderProgress.hpp"
#include "SentencePlan.hpp"

namespace kestrune::test {
namespace {

using namespace kestrune::windows;
using Json = nlohmann::json;

/// A decoded message written back as JSON, every field shown, so that a case
/// states its whole expected value.
Json shown(const Incoming& message) {
  // A missing span becomes JSON null and a present one the pair [start, end], the same form the
  // server's lines use for a word.
  const auto span = [](const std::optional<Span>& s) { return s ? Json{s->start, s->end} : Json(); };
  // Takes any optional field and gives its value, or null when it is absent, so an absent speed or
  // voice still appears in the object and a case must state it.
  const auto optional = [](const auto& v) { return v ? Json(*v) : Json(); };
  return std::visit(
      [&](const auto& m) -> Json {
        using T = std::decay_t<decltype(m)>;
        // The branch is chosen at compile time by the alternative's exact type; the final else
        // takes every alternative not named here, which the notice cases show carries a sentence.
        if constexpr (std::is_same_v<T, ReaderText>) {
          Json spans = Json::array();
          for (const Span& s : m.sentences) spans.push_back({s.start, s.end});
          return {{"reader", {{"text", m.text}, {"length", m.length}, {"sentences", spans}}}};
        } else if constexpr (std::is_same_v<T, Position>) {
          return {{"position", {{"sentence", m.sentence}, {"word", span(m.word)}}}};
        } else if constexpr (std::is_same_v<T, Reading>) {
          // The index is the state's underlying integer, so this list is read in the order of the
          // state's enumerators.
          const char* states[] = {"playing", "paused", "stopped"};
          return {{"reading", {{"state", states[static_cast<int>(m.state)]}, {"speed", optional(m.speed)}}}};
        } else if constexpr (std::is_same_v<T, Speech>) {
          return {{"speech", {{"now", optional(m.now)}, {"queued", m.queued}}}};
        } else if constexpr (std::is_same_v<T, Renders>) {
          Json list = Json::array();
          // Each render is shown as a bare triple [book, output, progress], as the one-render case
          // expects.
          for (const Render& r : m) list.push_back({r.book, r.output, r.progress});
          return {{"renders", list}};
        } else if constexpr (std::is_same_v<T, Settings>) {
          Json voices = Json::array();
          for (const Voice& v : m.voices) voices.push_back({v.id, v.name});
          Json profiles = Json::array();
          // A profile without a voice or speed shows null in those places, as profile "Q" in the
          // settings case expects.
          for (const Profile& p : m.profiles) profiles.push_back({p.name, optional(p.voice), optional(p.speed)});
          return {{"settings", {{"server", m.server}, {"voices", voices}, {"default", m.defaultVoice},
                                {"profiles", profiles}}}};
        } else if constexpr (std::is_same_v<T, Show>) {
          // A show with no token is shown as true, one with a token as the token string, so the
          // two cases differ.
          return {{"show", m.token ? Json(*m.token) : Json(true)}};
        } else {
          return {{"notice", m.sentence}};
        }
      },
      message);
}

// decodeLine returns a list of messages per line, so a line with only unknown members decodes to
// an empty list rather than failing, and a line mixing unknown and known members keeps just the
// known ones.
TEST(WindowsMessages, DecodesEveryServerMessage) {
  struct Case {
    std::string line;
    Json want;  ///< the messages, as shown()
    std::string why;
  };
  const Case cases[] = {
      {R"({"reader":{"text":"Café. Über!","sentences":[[0,5],[6,11]]}})",
       Json::parse(R"([{"reader":{"text":"Café. Über!","length":11,"sentences":[[0,5],[6,11]]}}])"),
       "offsets count code points: 11 of them in 13 bytes"},
      {R"({"position":{"sentence":4,"word":[10,14]}})",
       Json::parse(R"([{"position":{"sentence":4,"word":[10,14]}}])"), "a sentence and its word"},
      {R"({"position":{"sentence":-1,"word":null}})", Json::parse(R"([{"position":{"sentence":-1,"word":null}}])"),
       "nothing is being spoken"},
      {R"({"reading":{"state":"paused","speed":1.5}})",
       Json::parse(R"([{"reading":{"state":"paused","speed":1.5}}])"), "paused at a speed"},
      {R"({"reading":{"state":"stopped"}})", Json::parse(R"([{"reading":{"state":"stopped","speed":null}}])"),
       "the speed is optional"},
      {R"({"speech":{"now":null,"queued":3}})", Json::parse(R"([{"speech":{"now":null,"queued":3}}])"),
       "nothing speaks, three wait"},
      {R"({"renders":[{"book":"a.epub","output":"a.m4b","progress":"ch 1/2 10%"}]})",
       Json::parse(R"([{"renders":[["a.epub","a.m4b","ch 1/2 10%"]]}])"), "one render"},
      {R"({"settings":{"server":false,"voices":[{"id":"v1","name":"One"},{"id":"v2"}],"defaultVoice":"v2",)"
       R"("profiles":[{"name":"P","voice":"v1","speed":0.5},{"name":"Q"}]}})",
       Json::parse(R"([{"settings":{"server":false,"voices":[["v1","One"],["v2","v2"]],"default":"v2",)"
                   R"("profiles":[["P","v1",0.5],["Q",null,null]]}}])"),
       "a voice without a name goes by its id; a profile's voice and speed are optional"},
      {R"({"show":{}})", Json::parse(R"([{"show":true}])"), "show the main window"},
      {R"({"show":{"token":"t_7"}})", Json::parse(R"([{"show":"t_7"}])"), "with the start's token"},
      {R"({"notice":"The voice is gone."})", Json::parse(R"([{"notice":"The voice is gone."}])"), "a notice"},
      {R"({"future":{"x":1}})", Json::array(), "an unknown member is ignored"},
      {R"({"future":1,"show":{}})", Json::parse(R"([{"show":true}])"), "beside a known one too"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const auto decoded = decodeLine(c.line);
    ASSERT_TRUE(decoded) << decoded.error();
    Json got = Json::array();
    // Every decoded message is shown into one array, so a case compares its whole result, count
    // and order included, in a single check.
    for (const Incoming& m : *decoded) got.push_back(shown(m));
    EXPECT_EQ(got, c.want);
  }
}

// Each line must fail and its failure must carry a non-empty reason; "é" is a single code point,
// so the span [0,2] on it runs past the end even though the text is two bytes long.
TEST(WindowsMessages, RejectsMalformedLinesWithAReason) {
  struct Case {
    std::string line;
    std::string why;
  };
  const Case cases[] = {
      {"{\"speech\": ", "cut short"},
      {"[1,2]", "not an object"},
      {R"({"reader":{"text":"é","sentences":[[0,2]]}})", "a sentence past the end, counted in code points"},
      {R"({"reader":{"text":"ab cd","sentences":[[0,3],[2,5]]}})", "overlapping sentences"},
      {R"({"reader":{"text":"ab cd","sentences":[[3,5],[0,2]]}})", "sentences out of order"},
      {R"({"reader":{"text":"ab","sentences":[[2,1]]}})", "a sentence ending before it starts"},
      {R"({"position":{"sentence":"1"}})", "a sentence index as a string"},
      {R"({"position":{"sentence":1,"word":[1]}})", "a word that is no pair"},
      {R"({"reading":{"state":"fast"}})", "an unknown state"},
      {R"({"reading":{"state":"playing","speed":-1}})", "a negative speed"},
      {R"({"speech":{"now":5,"queued":1}})", "what speaks is no string"},
      {R"({"settings":{"voices":[]}})", "settings without the server switch"},
      {R"({"settings":{"server":true,"profiles":[{"name":"P","speed":0}]}})", "a profile speed of zero"},
      {R"({"notice":{"text":"x"}})", "a notice that is no sentence"},
      {R"({"show":{"token":7}})", "a show token that is no string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const auto decoded = decodeLine(c.line);
    ASSERT_FALSE(decoded);
    EXPECT_FALSE(decoded.error().empty());
  }
}

// encodeMessage wraps a name and value as a one-member object followed by a newline, one message
// per line.
TEST(WindowsMessages, EncodesOneLinePerMessage) {
  EXPECT_EQ(encodeMessage("readFrom", 12), "{\"readFrom\":12}\n");
  EXPECT_EQ(encodeMessage("stop", Json::object()), "{\"stop\":{}}\n");
  // Byte 0xFF is not valid UTF-8; it comes out as U+FFFD, whose UTF-8 bytes are EF BF BD, instead
  // of raising an error.
  EXPECT_EQ(encodeMessage("testVoice", std::string("a\xFF")), "{\"testVoice\":\"a\xEF\xBF\xBD\"}\n")
      << "invalid UTF-8 is replaced, never thrown";
  const std::vector<Profile> profiles{{"News", "v1", 1.25}, {"Plain", std::nullopt, std::nullopt}};
  // nlohmann's default object keeps its keys sorted, so name, speed and voice appear in that order
  // whatever order they were set in.
  EXPECT_EQ(encodeMessage("setProfiles", encodeProfiles(profiles)),
            "{\"setProfiles\":[{\"name\":\"News\",\"speed\":1.25,\"voice\":\"v1\"},{\"name\":\"Plain\"}]}\n")
      << "absent members stay absent";
}

TEST(WindowsHighlight, KeepsTheTextReadableInEveryStyle) {
  // Turns 0xRRGGBB into three channels in [0, 1]: for 0x3584e4, red is 0x35 / 255 ≈ 0.208.
  const auto rgb = [](unsigned hex) {
    return Rgb{((hex >> 16) & 0xff) / 255.0, ((hex >> 8) & 0xff) / 255.0, (hex & 0xff) / 255.0};
  };
  struct Case {
    Rgb viewBackground, viewText, accent;
    const char* why;
  };
  const Case cases[] = {
      {rgb(0xffffff), rgb(0x333333), rgb(0x3584e4), "the light style (its accent leaves the text 3.4:1)"},
      {rgb(0x1e1e1e), rgb(0xffffff), rgb(0x3584e4), "the dark style"},
      {rgb(0xffffff), rgb(0x000000), rgb(0x1c71d8), "high contrast"},
      {rgb(0xfafafa), rgb(0x303030), rgb(0xf6d32d), "a yellow accent, which a tint of itself hides"},
      {rgb(0x242424), rgb(0xeeeeee), rgb(0xdddddd), "an accent as light as the text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // For each style, both highlight colours must keep the text at least minimumContrast, the
    // sentence colour must differ from the page, and the word must be at least 1.5:1 against its
    // sentence.
    const Highlight h = highlightColors(c.viewBackground, c.viewText, c.accent);
    EXPECT_GE(contrast(h.sentence, c.viewText), minimumContrast);
    EXPECT_GE(contrast(h.word, c.viewText), minimumContrast);
    EXPECT_NE(h.sentence, c.viewBackground) << "the sentence stands out from the page";
    EXPECT_GE(contrast(h.word, h.sentence), 1.5) << "the word stands out from its sentence";
  }
  // Black on white is the top of the contrast scale, 21:1, which pins down how contrast is
  // computed at its extreme.
  EXPECT_NEAR(contrast(rgb(0xffffff), rgb(0x000000)), 21.0, 1e-9);
  EXPECT_NEAR(contrast(rgb(0x777777), rgb(0xffffff)), 4.48, 0.01) << "WCAG's own example of a grey just too light";
}

TEST(WindowsSentencePlan, FindsTheSentenceUnderAnOffset) {
  // Sentences at [0,4) [5,9) [11,15); code points, "é" is one.
  const SentencePlan plan("Éa b. Cd e.  Fg h. ", {{0, 4}, {5, 9}, {11, 15}});
  struct Case {
    int offset;
    std::optional<int> want;
    std::string why;
  };
  const Case cases[] = {
      {0, 0, "the first character"},  {3, 0, "the last character of a sentence"},
      {4, 1, "the gap before the second sentence reads from it"},
      {5, 1, "its first character"},  {10, 2, "a wider gap"},
      {14, 2, "inside the last"},     {15, std::nullopt, "after the last sentence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // An offset in a gap belongs to the sentence after it, and one past the last sentence's end
    // belongs to none.
    EXPECT_EQ(plan.sentenceAt(c.offset), c.want);
  }
  // A default plan has no sentences, so even offset 0 has none.
  EXPECT_EQ(SentencePlan().sentenceAt(0), std::nullopt) << "no text";
}

TEST(WindowsSentencePlan, ParagraphsStartAfterALineBreak) {
  // Paragraphs: {0, 1}, {2}, {3, 4, 5}; the second break is a lone "\n", the
  // third sits inside a gap with spaces around it.
  const std::string text = "A. B.\n\nC.\nD. E. F.";
  // The text is ASCII, so code points and bytes agree here; sentence 3, "D.", starts at 10, right
  // after the lone "\n" at 9.
  const SentencePlan plan(text, {{0, 2}, {3, 5}, {7, 9}, {10, 12}, {13, 15}, {16, 18}});
  std::vector<bool> starts;
  // The results mark sentence 0 and each sentence whose gap before it holds a line break: "\n\n"
  // before sentence 2 and "\n" before sentence 3.
  for (int i = 0; i < plan.count(); ++i) starts.push_back(plan.startsParagraph(i));
  EXPECT_EQ(starts, (std::vector<bool>{true, false, true, true, false, false}));
  struct Case {
    int current;
    int previous;
    std::optional<int> next;
    std::string why;
  };
  const Case cases[] = {
      {0, 0, 2, "in the first paragraph: previous stays at the start"},
      {1, 0, 2, "inside the first paragraph"},
      {2, 0, 3, "at a paragraph start: previous goes a whole paragraph back"},
      {4, 2, std::nullopt, "in the last paragraph: no next"},
      {-1, 0, 0, "nothing spoken yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // previousParagraph gives the start of the paragraph before the current one, or 0 when there
    // is none: from 4, whose paragraph starts at 3, it gives 2. nextParagraph gives the start of
    // the following paragraph, and none from the last; -1 counts as before the first sentence, so
    // both give 0.
    EXPECT_EQ(plan.previousParagraph(c.current), c.previous);
    EXPECT_EQ(plan.nextParagraph(c.current), c.next);
  }
}

// renderFraction takes a stated percentage as the share done; without one, the share is the
// chapters before this one over the total, so "ch 3/4" gives 2 / 4 = 0.5.
TEST(WindowsRenderProgress, ReadsTheShareDone) {
  struct Case {
    std::string line;
    std::optional<double> want;
    std::string why;
  };
  const Case cases[] = {
      {"ch 2/5 40%", 0.4, "the renderer's line"},
      {"ch 5/5 100%", 1.0, "done"},
      {"ch 1/4 12.5%", 0.125, "a fraction of a percent"},
      {"ch 3/4", 0.5, "no percentage: chapters before this one"},
      {"starting", std::nullopt, "nothing to read"},
      {"ch 1/0", std::nullopt, "no chapters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A line without the chapter form, or with a total of zero chapters, gives no share rather
    // than a division by zero.
    EXPECT_EQ(renderFraction(c.line), c.want);
  }
}

}  // namespace
}  // namespace kestrune::test
