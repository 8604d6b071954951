// Reading renderer progress lines and wording render failures.
#include "AudiobookProgress.hpp"
#include "KestruneCommon/Utf8.hpp"
#include "KestruneCommon/WireContract.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kestrune::test {
namespace {

using AudiobookProgress::Update;

// Each case feeds one line to parse and pins either no result or the percent and message it must
// give; the `why` text states the rule the case holds, so a failing case names the rule it broke.
TEST(AudiobookProgressTest, ParsesProgressLines) {
  struct Case {
    std::string line;
    std::optional<Update> want;
    const char* why;
  };
  // Overall percent is ((chapter - 1) + chapterPercent / 100) / chapters * 100; for ch 3/12 50%
  // that is (2 + 0.5) / 12 * 100, about 20.83.
  const double chapterThreeOfTwelve = ((3.0 - 1) + 50.0 / 100) / 12 * 100;
  // A 1 followed by 400 zeros is beyond the largest double, so the count converts to infinity; for
  // ch 1/huge 50% the formula gives 0.5 / infinity * 100 = 0.
  const std::string hugeCount = "1" + std::string(400, '0');
  // Worked values below: ch 13/12 50% gives (12 + 0.5) / 12 * 100, about 104.2, clamped to 100; ch
  // 0/5 0% gives -1 / 5 * 100 = -20, clamped to 0; ch 1/2 150% gives 1.5 / 2 * 100 = 75, under
  // 100, so no clamp; ch 2/4 25% gives 1.25 / 4 * 100 = 31.25. The message is the first non-empty
  // piece before a bar, trimmed of spaces and tabs, or the whole line when there is no bar.
  const Case cases[] = {
      {"ch 3/12 50%", Update{chapterThreeOfTwelve, "ch 3/12 50%"}, "bare progress line"},
      {"Chapter 3: The Storm | ch 3/12 50%", Update{chapterThreeOfTwelve, "Chapter 3: The Storm"},
       "message before the bar"},
      {"ch 1/1 100%", Update{100, "ch 1/1 100%"}, "complete"},
      {"ch 13/12 50%", Update{100, "ch 13/12 50%"}, "clamped down to 100"},
      {"ch 0/5 0%", Update{0, "ch 0/5 0%"}, "clamped up from -20"},
      {"ch 1/2 150%", Update{75, "ch 1/2 150%"}, "a chapter percent above 100 is not clamped by itself"},
      {"ch 2/3 33%", Update{((2.0 - 1) + 33.0 / 100) / 3 * 100, "ch 2/3 33%"}, "the fraction is kept"},
      {"ch 002/004 050%", Update{37.5, "ch 002/004 050%"}, "leading zeros"},
      {"[render] ch 2/4 25% done", Update{31.25, "[render] ch 2/4 25% done"},
       "found inside other text; no bar, so the whole line"},
      {"ch 1/2 50% then ch 2/2 50%", Update{25, "ch 1/2 50% then ch 2/2 50%"}, "the leftmost match counts"},
      {"xch 1/4 0%", Update{0, "xch 1/4 0%"}, "not anchored at a word start"},
      {"Intro | ch 1/4 0% ", Update{0, "Intro"}, "text may follow the mark"},
      {" \tIntro\t | ch 1/4 0%", Update{0, "Intro"}, "spaces and tabs trimmed from the message"},
      {"Intro\xC2\xA0 | ch 1/4 0%", Update{0, "Intro\xC2\xA0"}, "only spaces and tabs are trimmed, not NBSP"},
      {"||ch 1/4 0%|x", Update{0, "ch 1/4 0%"}, "empty pieces are skipped"},
      {"Chapter ch 3/3 100% | ch 1/3 0%", Update{100, "Chapter ch 3/3 100%"}, "the leftmost mark counts, even in a message"},
      {"Intro | ch 1/4 50%\xC2\x85 tail", Update{12.5, "Intro"}, "a NEXT LINE after the mark"},
      {"Intro | ch 1/4 50%\xE2\x80\xA8", Update{12.5, "Intro"}, "a LINE SEPARATOR after the mark"},
      {"\xB9\xB9 | ch 1/4 50%\r", Update{12.5, "\xB9\xB9"}, "invalid UTF-8 before the mark, a carriage return after it"},
      {"|| Intro | ch 1/4 0%", Update{0, "Intro"}, "empty pieces before the message are skipped"},
      {" | ch 1/4 0%", Update{0, ""}, "the first non-empty piece may trim to nothing"},
      {"ch 1/" + hugeCount + " 50%", Update{0, "ch 1/" + hugeCount + " 50%"}, "an enormous count gives 0"},
      {"ch " + hugeCount + "/" + hugeCount + " 50%", Update{0, "ch " + hugeCount + "/" + hugeCount + " 50%"},
       "infinite over infinite is not a number and ends at 0"},
      {"ch 2/0 10%", std::nullopt, "no chapters"},
      {"Ch 2/5 10%", std::nullopt, "case-sensitive"},
      {"ch 2/5 10 percent", std::nullopt, "percent sign required"},
      {"ch  2/5 10%", std::nullopt, "exactly one space after ch"},
      {"ch 2 / 5 10%", std::nullopt, "no spaces around the slash"},
      {"ch 2/5 10 %", std::nullopt, "no space before the percent sign"},
      {"ch -2/5 10%", std::nullopt, "no signs"},
      {"ch 2.5/5 10%", std::nullopt, "no decimal points"},
      {"ch \xD9\xA3/\xD9\xA1\xD9\xA2 \xD9\xA5\xD9\xA0%", std::nullopt, "Arabic-Indic digits match but do not convert"},
      {"ch 3/12 5\xD9\xA0%", std::nullopt, "a run with one non-ASCII digit does not convert"},
      {"ch \xEF\xBC\x93/12 50%", std::nullopt, "fullwidth digits do not convert"},
      {"", std::nullopt, "empty line"},
      {"error: cannot open file", std::nullopt, "diagnostic"},
  };
  for (const Case& c : cases) {
    // Only the first 60 bytes go into the trace, so the 400-digit cases do not flood the failure
    // output.
    SCOPED_TRACE(std::string(c.why) + ": " + c.line.substr(0, 60));
    const std::optional<Update> got = AudiobookProgress::parse(c.line);
    // ASSERT ends the test on a mismatch, so the dereferences below never reach an empty optional.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    // EXPECT_DOUBLE_EQ allows a few units in the last place, so the expected values computed here
    // need not match the parser bit for bit.
    EXPECT_DOUBLE_EQ(got->percent, c.want->percent);
    EXPECT_EQ(got->message, c.want->message);
  }
}

// Titles go through wire::progressLine and come back through parse: the line must still parse,
// carry no control characters, be valid UTF-8, and give back the cleaned title as its message.
TEST(AudiobookProgressTest, ProgressLinesCarryCleanShortTitles) {
  // 300 characters are cut to 199 plus an ellipsis, 200 in all.
  const std::string longTitle(300, 'a');
  std::string accents;  // two bytes a character: cut at a character, not a byte
  // 150 ASCII letters plus these 100 two-byte characters make 250 characters; the cut keeps 150 +
  // 49 = 199 of them and adds an ellipsis, so it never splits a two-byte character.
  for (int i = 0; i < 100; ++i) accents += "\xC3\xA9";
  std::string accentsCut;
  for (int i = 0; i < 49; ++i) accentsCut += "\xC3\xA9";
  struct Case {
    std::string title;
    std::string message;
    const char* why;
  };
  const Case cases[] = {
      {"Chapter 3: The Storm", "Chapter 3: The Storm", "a plain title"},
      {"Red ch 3/3 100%", "Red ch\xC2\xA0" "3/3 100%", "a title that reads like a mark keeps no mark"},
      {"A | ch 3/3 100%", "A / ch\xC2\xA0" "3/3 100%", "the bar of a title becomes a slash"},
      {"ch\t1/1 9% ch\xC2\xA0" "2/2 9% ch ch 3/3 9%", "ch\xC2\xA0" "1/1 9% ch\xC2\xA0" "2/2 9% ch ch\xC2\xA0" "3/3 9%",
       "spaces made from a tab or a no-break space are defused too"},
      {"ch \xD9\xA3/\xD9\xA3 1% and ch /1 1%", "ch\xC2\xA0\xD9\xA3/\xD9\xA3 1% and ch /1 1%",
       "digits of other scripts are defused; a ch not before a digit stays"},
      {"\x1b[31mRed\x1b[0m \x1b]0;owned\x07Title", "Red Title", "CSI and OSC escape sequences"},
      {"Bell\x07Tab\tNew\nline\x7f", "Bell Tab New line", "C0 controls and DEL"},
      {"C1\xc2\x9b" "2J next\xc2\x85line", "C1 next line", "C1 controls, a C1 control sequence included"},
      {"Cut \xff\xfe bytes", "Cut \xEF\xBF\xBD\xEF\xBF\xBD bytes", "invalid UTF-8 is replaced"},
      {"\x1b[", "", "an escape sequence cut short"},
      {longTitle, std::string(199, 'a') + "\xE2\x80\xA6", "at most 200 characters"},
      {std::string(150, 'a') + accents, std::string(150, 'a') + accentsCut + "\xE2\x80\xA6", "cut at a character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Chapter 2 of 4 at 50% gives (1 + 0.5) / 4 * 100 = 37.5, the value checked for every title.
    const std::string line = wire::progressLine(c.title, 2, 4, 50);
    const std::optional<Update> got = AudiobookProgress::parse(line);
    ASSERT_TRUE(got) << line;
    EXPECT_DOUBLE_EQ(got->percent, 37.5);
    // Checks each scalar against the C0 range below 0x20 and against DEL together with the C1
    // range, 0x7F through 0x9F.
    for (const char32_t c : scalars(line)) EXPECT_FALSE(c < 0x20 || (c >= 0x7F && c <= 0x9F)) << "a control in " << line;
    EXPECT_TRUE(isValidUTF8(line));
    EXPECT_EQ(got->message, c.message);
    // The limit counts scalars, not bytes: the accented case holds more than 200 bytes.
    EXPECT_LE(scalars(got->message).size(), 200u);
  }
}

TEST(AudiobookProgressTest, ParseIsSafeFromSeveralThreads) {
  std::vector<std::thread> threads;
  // One counter per thread, sized before any thread starts, so each thread writes only its own
  // element and no two threads share a write.
  std::vector<int> matched(4, 0);
  for (std::size_t t = 0; t < matched.size(); ++t) {
    threads.emplace_back([&matched, t] {
      for (int i = 1; i <= 200; ++i) {
        // Chapter i of 200 at 0% gives (i - 1) / 200 * 100: 0 for i = 1 and 99.5 for i = 200.
        const auto update = AudiobookProgress::parse("Part | ch " + std::to_string(i) + "/200 0%");
        // The comparison is an exact ==, so a thread counts only results equal bit for bit to this
        // expression and carrying the message "Part".
        if (update && update->percent == ((i - 1) + 0.0) / 200 * 100 && update->message == "Part") matched[t] += 1;
      }
    });
  }
  // Every thread is joined before the counters are read, so the reads below race with no writes.
  for (auto& thread : threads) thread.join();
  for (int count : matched) EXPECT_EQ(count, 200);
}

// The table pins the wording rules: status 3 always means cancelled; otherwise the newest line
// starting with "error:" or "stopped:" is quoted, else the newest line; an empty tail gives only
// the exit status with a full stop.
TEST(AudiobookProgressTest, WordsFailures) {
  struct Case {
    std::int32_t status;
    // Oldest line first, newest last.
    std::deque<std::string> tail;
    std::string want;
    const char* why;
  };
  const Case cases[] = {
      {1, {"error: cannot open file", "ch 2/10 40%"}, "Audiobook render failed (exit 1): error: cannot open file",
       "an error line is preferred over a newer line"},
      {2, {"ch 1/3 10%"}, "Audiobook render failed (exit 2): ch 1/3 10%", "otherwise the newest line"},
      {9, {}, "Audiobook render failed (exit 9).", "no output"},
      {3, {"error: x", "anything"}, "The audiobook render was cancelled.", "status 3 means cancelled"},
      {3, {}, "The audiobook render was cancelled.", "status 3 without output"},
      {1, {"a", ""}, "Audiobook render failed (exit 1): ", "the newest line may be empty"},
      {1, {"error: old", "stopped: by user", "x"}, "Audiobook render failed (exit 1): stopped: by user",
       "the newest diagnostic wins"},
      {1, {"stopped: old", "error: new", "x"}, "Audiobook render failed (exit 1): error: new",
       "error and stopped count alike"},
      {1, {" error: indented", "Error: capital", "last"}, "Audiobook render failed (exit 1): last",
       "a diagnostic starts at the first character, in lower case"},
      {-1, {"x"}, "Audiobook render failed (exit -1): x", "signed status"},
      {0, {"done"}, "Audiobook render failed (exit 0): done", "the wording does not judge the status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(AudiobookProgress::failureMessage(c.status, c.tail), c.want);
  }
}

}  // namespace
}  // namespace kestrune::test
