// The contract between the helper and the app: what one side writes, the
// other reads back the same.
#include "KestruneCommon/WireContract.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune::test {
namespace {

// The views point into arguments, so that vector must outlive them; both callers pass a named
// vector that lives through the parse.
std::vector<std::string_view> views(const std::vector<std::string>& arguments) {
  return {arguments.begin(), arguments.end()};
}

// Rendering and parsing back must give an equal request. The second case has a space in a path, an
// output name that starts with "--" and a voice, so equality shows that such a path is not taken
// for an option.
TEST(WireContract, RenderArgumentsReadBackAsWritten) {
  const wire::RenderRequest cases[] = {
      {"/books/a.epub", "/out/a.m4b", std::nullopt, false},
      {"/books/a b.pdf", "/out/--odd name.m4b", "espeak:gmw/en-US", true},
      {"/b.txt", "/o.m4b", std::nullopt, true},
  };
  for (const auto& request : cases) {
    SCOPED_TRACE(request.output);
    const std::vector<std::string> arguments = wire::renderArguments(request);
    ASSERT_EQ(arguments.front(), "--render-audiobook");
    const auto parsed = wire::parseRenderArguments(views(arguments));
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, request);
  }
}

// A wrong number of paths yields the bare usage text. Option problems put their reason before "; "
// and the usage, and an empty voice id counts as missing.
TEST(WireContract, RenderArgumentsRefuseWhatTheRendererCannotTake) {
  struct Case {
    std::vector<std::string> arguments;
    std::string want;
    const char* why;
  };
  const std::string usage(wire::renderUsage);
  const Case cases[] = {
      {{"--render-audiobook", "/b.epub"}, usage, "no output"},
      {{"--render-audiobook", "/b.epub", "/o.m4b", "/x"}, usage, "a third path"},
      {{"--render-audiobook", "/b.epub", "/o.m4b", "--voice"}, "--voice needs a voice id; " + usage, "no voice id"},
      {{"--render-audiobook", "/b.epub", "/o.m4b", "--voice", ""}, "--voice needs a voice id; " + usage, "empty id"},
      {{"--render-audiobook", "/b.epub", "/o.m4b", "--fast"}, "unknown option --fast; " + usage, "unknown option"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const auto parsed = wire::parseRenderArguments(views(c.arguments));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), c.want);
  }
}

// The title is trimmed, its white space collapsed and "|" turned into "/". The space after a "ch"
// inside the title is replaced, so the title cannot pass for the trailing progress mark, and
// parsing reads back the cleaned title.
TEST(WireContract, ProgressLinesReadBackAsWritten) {
  struct Case {
    std::string title;
    std::size_t chapter, chapters;
    int percent;
    std::string wantLine, wantMessage;
  };
  const Case cases[] = {
      {"Chapter 1", 1, 12, 0, "Chapter 1 | ch 1/12 0%", "Chapter 1"},
      {"  Two\n lines  ", 2, 3, 57, "Two lines | ch 2/3 57%", "Two lines"},
      {"A | B", 3, 3, 100, "A / B | ch 3/3 100%", "A / B"},
      {"Watch ch 9/9 99%", 1, 2, 5, "Watch ch\xC2\xA0" "9/9 99% | ch 1/2 5%", "Watch ch\xC2\xA0" "9/9 99%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wantLine);
    const std::string line = wire::progressLine(c.title, c.chapter, c.chapters, c.percent);
    EXPECT_EQ(line, c.wantLine);
    const auto mark = wire::parseProgressLine(line);
    ASSERT_TRUE(mark.has_value());
    // Chapter numbers are read back as double, so the expected counts are converted before
    // comparing.
    EXPECT_EQ(mark->chapter, static_cast<double>(c.chapter));
    EXPECT_EQ(mark->chapters, static_cast<double>(c.chapters));
    EXPECT_EQ(mark->percent, c.percent);
    EXPECT_EQ(mark->message, c.wantMessage);
  }
}

// A written connection must read back with the same port and token. connectionFrom rejects port 0
// or above 65535, an empty token, a port given as text, a missing port, and JSON that is not an
// object.
TEST(WireContract, DiscoveryFileReadsBackAsWritten) {
  const wire::Connection written{40123, "0123456789abcdef0123456789abcdef"};
  const auto read = wire::connectionFrom(nlohmann::json::parse(wire::encodeDiscovery(written)));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->port, written.port);
  EXPECT_EQ(read->token, written.token);

  struct Case {
    const char* file;
    const char* why;
  };
  for (const Case& c : {Case{R"({"port":0,"token":"t"})", "port 0"}, Case{R"({"port":65536,"token":"t"})", "too big"},
                        Case{R"({"port":80,"token":""})", "empty token"}, Case{R"({"port":"80","token":"t"})", "text"},
                        Case{R"({"token":"t"})", "no port"}, Case{R"([80,"t"])", "not an object"}}) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(wire::connectionFrom(nlohmann::json::parse(c.file)).has_value());
  }
}

// The profile prefix is matched in any case and needs its colon. Book extensions are given without
// a dot and must be lower case, while supportedBookTypes lists them with dots, separated by
// spaces.
TEST(WireContract, ProfileVoicesAndBookTypes) {
  EXPECT_EQ(wire::profileVoice("Narrator"), "profile:Narrator");
  EXPECT_TRUE(wire::hasProfilePrefix("profile:Narrator"));
  EXPECT_TRUE(wire::hasProfilePrefix("PROFILE:x")) << "the prefix's letters in any case";
  EXPECT_FALSE(wire::hasProfilePrefix("profile"));
  EXPECT_FALSE(wire::hasProfilePrefix("espeak:en"));
  EXPECT_TRUE(wire::isBookExtension("epub"));
  EXPECT_FALSE(wire::isBookExtension("EPUB")) << "extensions are compared in lower case";
  EXPECT_FALSE(wire::isBookExtension("m4b"));
  EXPECT_EQ(wire::supportedBookTypes(), ".epub .pdf .docx .rtf .md .markdown .txt .text");
}

}  // namespace
}  // namespace kestrune::test
