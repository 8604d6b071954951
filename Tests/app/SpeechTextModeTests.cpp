// Kestrune --speech-text: what the engine will be given, one JSON object per
// piece, from the real binary.
#include "AppRun.hpp"
#include "TempDir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace kestrune::test {
namespace {

TEST(SpeechTextMode, PrintsEachPieceAsTheVoicesEngineWillGetIt) {
  TempDir dir;
  const std::string path = dir / "text.md";
  // The offsets below count code points: "# " takes 0 and 1, "Café" 2 to 6, the newlines 6 and 7,
  // and the 46-character sentence runs from 8 to 54, its URL path included though the spoken text
  // drops it.
  std::ofstream(path) << "# Café\n\nMr. Smith paid £5 (see https://example.org/x).\n";
  struct Case {
    std::string voice;
    std::string want;
    std::string why;
  };
  const Case cases[] = {
      {"flite:slt",
       "{\"text\":\"Cafe\",\"source\":[2,6],\"pause\":\"heading\"}\n"
       "{\"text\":\"Mister Smith paid 5 pounds (see a link to example.org).\",\"source\":[8,54],\"pause\":\"sentence\"}\n",
       "flite: English and folded to ASCII"},
      {"espeak:gmw/en-US",
       "{\"text\":\"Café\",\"source\":[2,6],\"pause\":\"heading\"}\n"
       "{\"text\":\"Mister Smith paid 5 pounds (see a link to example.org).\",\"source\":[8,54],\"pause\":\"sentence\"}\n",
       "espeak-ng keeps the letters"},
      {"espeak:gmw/de",
       "{\"text\":\"Café\",\"source\":[2,6],\"pause\":\"heading\"}\n"
       "{\"text\":\"Mr. Smith paid £5 (see example.org).\",\"source\":[8,54],\"pause\":\"sentence\"}\n",
       "another language keeps its engine's rules"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Runs the built program itself, so option parsing, voice lookup and the JSON printing are all
    // covered.
    const AppRun run = runApp({"--speech-text", "--voice", c.voice, path});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.want);
  }
}

TEST(SpeechTextMode, RefusesWhatItCannotDo) {
  TempDir dir;
  struct Case {
    std::vector<std::string> arguments;
    std::string want;
    std::string why;
  };
  const Case cases[] = {
      {{"--speech-text", "--voice", "flite:nobody", "-"}, "error: unknown voice flite:nobody\n", "an unknown voice"},
      {{"--speech-text", (dir / "missing.txt")}, "error: cannot read " + (dir / "missing.txt") + ": No such file or directory\n", "a missing file"},
      {{"--speech-text", "a", "b"}, "error: usage: Kestrune --speech-text [--voice <id>] [<file> | -]\n", "two files"},
  };
  // Each refusal must exit with status 1, write exactly one error line to standard error and
  // nothing to standard output.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const AppRun run = runApp(c.arguments);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.want);
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
}  // namespace kestrune::test
