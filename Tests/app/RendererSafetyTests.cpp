// The renderer's own safety, through the real binary: what it may replace at
// the output path (checked before any speech), the partial file, a stop
// while the book is still being read, and chapter titles that try to pass
// for progress or to drive a terminal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "AppRun.hpp"
#include "BookMaker.hpp"
#include "FfProbe.hpp"
#include "KestruneCommon/Files.hpp"
#include "KestruneCommon/Utf8.hpp"
#include "KestruneCommon/WireContract.hpp"
#include "TempDir.hpp"

namespace kestrune::test {
namespace {

using namespace std::chrono_literals;

// The book has one chapter and one sentence, so a render that gets past the output checks ends
// quickly.
constexpr const char* shortBook = "Chapter 1: Dawn\n\nThe keeper woke.\n";

/// Whether process `pid` blocks SIGTERM: the renderer does from the start
/// of its main function (before it, the signal's default action ends it).
bool blocksSigterm(pid_t pid) {
  // Linux procfs shows each process's blocked-signal mask as hex on its SigBlk line.
  const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("\nSigBlk:");
  if (at == std::string::npos) return false;
  // The offset 8 skips the leading newline and the seven characters of "SigBlk:" to reach the hex
  // digits.
  const unsigned long long mask = std::strtoull(status.c_str() + at + 8, nullptr, 16);
  // Signal n is bit n-1 of the mask; SIGTERM is 15 on Linux, so this reads bit 14.
  return (mask >> (SIGTERM - 1)) & 1;
}

mode_t modeOf(const std::string& path) {
  struct stat info {};
  // lstat reports a symbolic link's own mode, not its target's. A result of 0 means nothing is at
  // the path.
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
}

TEST(RendererOutput, ReplacesOnlyARegularFileThatIsNotTheBook) {
  TempDir dir;
  writeFile(dir / "book.txt", shortBook);
  std::filesystem::create_directory(dir / "real");
  std::filesystem::create_directory(dir / "out");
  std::filesystem::create_directory_symlink(dir / "real", dir / "alias");
  writeFile(dir / "real/kept.m4b", "precious");
  writeFile(dir / "real/book.txt", shortBook);
  struct Case {
    std::function<std::string()> prepare;  // makes what is at the output; returns the output path
    std::string book;
    std::string error;  // after "error: the output <path> "
    std::string why;
  };
  // Each case makes one kind of output that the renderer must refuse, together with the exact
  // error it must print.
  const std::vector<Case> cases = {
      {[&] {
         std::filesystem::create_symlink(dir / "real/kept.m4b", dir / "out/link.m4b");
         return dir / "out/link.m4b";
       },
       dir / "book.txt", "is a symbolic link; only a regular file is replaced", "a symbolic link"},
      {[&] {
         EXPECT_EQ(::mkfifo((dir / "out/fifo.m4b").c_str(), 0644), 0);
         return dir / "out/fifo.m4b";
       },
       dir / "book.txt", "is not a regular file; only a regular file is replaced", "a FIFO"},
      {[&] { return std::string("/dev/null"); }, dir / "book.txt",
       "is not a regular file; only a regular file is replaced", "a device node"},
      {[&] {
         std::filesystem::create_hard_link(dir / "real/kept.m4b", dir / "out/hard.m4b");
         return dir / "out/hard.m4b";
       },
       dir / "book.txt", "has other hard links; only a file with one name is replaced", "a hard link"},
      {[&] {
         std::filesystem::create_directory(dir / "out/folder.m4b");
         return dir / "out/folder.m4b";
       },
       dir / "book.txt", "is a folder", "a folder"},
      {[&] { return dir / "book.txt"; }, dir / "book.txt", "is the book itself", "the book's own path"},
      {[&] { return dir / "alias/../book.txt"; }, dir / "book.txt", "is the book itself", "the same path spelt otherwise"},
      {[&] { return dir / "alias/book.txt"; }, dir / "real/book.txt", "is the book itself",
       "the same file through a linked folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // As root a faulty renderer could replace the system's /dev/null; as
    // anyone else /dev is not writable, so a fault only fails the case.
    if (c.why == "a device node" && ::geteuid() == 0) continue;
    // The thing at the output is made inside the loop, so it exists only while its own case runs.
    const std::string output = c.prepare();
    const mode_t before = modeOf(output);
    // Only outputs inside the temporary folder get their folder listed; /dev is left alone.
    const bool ours = output.starts_with(dir.path());
    const auto entries = ours ? folderEntries(parentPath(output)) : std::vector<std::string>{};
    const auto start = std::chrono::steady_clock::now();
    const AppRun run = runApp({"--render-audiobook", c.book, output});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.lines(), std::vector<std::string>{"error: the output " + output + " " + c.error});
    // Ending within 20 seconds stands as the sign that the output was checked before any speech
    // began.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "the output is checked before any speech";
    // lstat's mode holds the file type too, so replacing a link or FIFO with a regular file would
    // show here.
    EXPECT_EQ(modeOf(output), before) << "what was there is untouched";
    if (ours) {
      EXPECT_EQ(folderEntries(parentPath(output)), entries) << "nothing was added beside it";
    }
  }
  // The target of the symbolic and hard links keeps its bytes, and so does the book.
  EXPECT_EQ(readFile(dir / "real/kept.m4b"), "precious");
  EXPECT_EQ(readFile(dir / "book.txt"), shortBook);
}

TEST(RendererOutput, ReplacesARegularFileKeepingItsModeAndTakesAnyValidName) {
  TempDir dir;
  writeFile(dir / "book.txt", shortBook);
  std::filesystem::create_directory(dir / "out");
  writeFile(dir / "out/private.m4b", "old audio", 0600);
  // chmod sets 0600 outright, so the check below does not depend on how writeFile applied the
  // mode.
  ASSERT_EQ(::chmod((dir / "out/private.m4b").c_str(), 0600), 0);
  const std::string longName = std::string(250, 'n') + ".m4b";  // 254 bytes: no room for a long partial name
  for (const std::string& name : {std::string("private.m4b"), longName}) {
    SCOPED_TRACE(name.size());
    const AppRun run = runApp({"--render-audiobook", dir / "book.txt", dir / ("out/" + name)});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(probe(dir / ("out/" + name))["format"]["tags"]["major_brand"], "M4B ");
  }
  // After the replacement, private.m4b keeps its owner-only mode instead of getting a default one.
  EXPECT_EQ(modeOf(dir / "out/private.m4b") & 07777, 0600u);
  // Exactly the two audiobooks are present, so no partial file is left beside them.
  EXPECT_EQ(folderEntries(dir / "out"), (std::vector<std::string>{longName, "private.m4b"}));

  // A trailing slash names a folder, so there is no file name to write.
  const AppRun nameless = runApp({"--render-audiobook", dir / "book.txt", dir / "out/"});
  EXPECT_EQ(nameless.lines(), std::vector<std::string>{"error: the output " + (dir / "out/") + " is a folder"});
  // A 256-byte name is one byte over the limit the error states, and it is refused with that
  // error.
  const AppRun tooLong = runApp({"--render-audiobook", dir / "book.txt", dir / ("out/" + std::string(256, 'n'))});
  EXPECT_EQ(tooLong.lines(), std::vector<std::string>{"error: the output's name is longer than 255 bytes"});
}

TEST(RendererStop, SigtermWhileTheBookIsReadEndsTheRenderAtOnce) {
  // A book that takes seconds to read: megabytes of XHTML to parse.
  TempDir dir;
  EpubParts slow;
  slow.parts = {{"c1.xhtml", "<h1>One</h1>" + repeated("<p>The keeper counted the steps once more.</p>", 600000)}};
  writeEpub(dir / "slow.epub", slow);
  std::filesystem::create_directory(dir / "out");
  // A zero time means the signal is not sent yet. The callback first waits until the renderer
  // blocks SIGTERM, so the signal meets the renderer's own handling rather than the default
  // action.
  std::chrono::steady_clock::time_point sent{};
  const AppRun run = runApp({"--render-audiobook", dir / "slow.epub", dir / "out/slow.m4b"}, 2min,
                            [&](pid_t pid, const std::string& err) {
                              if (sent == std::chrono::steady_clock::time_point{}) {
                                if (blocksSigterm(pid)) sent = std::chrono::steady_clock::now();
                                return false;
                              }
                              // The signal is sent 300 ms after blocking is seen, so it arrives
                              // while the large book is still being parsed.
                              if (std::chrono::steady_clock::now() - sent < 300ms) return false;
                              // Empty stderr means no progress line has been printed yet, so the
                              // book was still being read when the signal went out.
                              EXPECT_TRUE(err.empty()) << "the book was read already: " << err;
                              sent = std::chrono::steady_clock::now();
                              ::kill(pid, SIGTERM);
                              return true;
                            });
  // Time is measured from the kill to the moment runApp returned.
  const auto took = std::chrono::steady_clock::now() - sent;
  // The renderer ends within milliseconds; the bound is generous because the machine is shared.
  EXPECT_LT(took, 2s);
  RecordProperty("stop_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // Exit status 3 and the single "stopped" line set a stop apart from an error, which ends with
  // status 1.
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_EQ(run.lines(), std::vector<std::string>{"stopped: received SIGTERM"});
  EXPECT_TRUE(folderEntries(dir / "out").empty());
}

TEST(RendererProgress, ChapterTitlesCannotForgeProgressOrReachTheTerminal) {
  TempDir dir;
  // Past the .m4b's bound and the progress line's; a title is spoken too,
  // so a far longer one only makes a longer test.
  const std::string hugeTitle = repeated("Long ", 240);
  // The first heading carries colour escapes, a window-title escape ended by BEL, and text shaped
  // like a progress mark. The second heading is 1200 characters long.
  writeFile(dir / "titles.md", "# \x1b[31mRed\x1b[0m \x1b]0;owned\x07" "ch 3/3 100%\n\nThe keeper woke.\n\n# " +
                                   hugeTitle + "\n\nThe keeper slept.\n");
  std::filesystem::create_directory(dir / "out");
  const AppRun run = runApp({"--render-audiobook", dir / "titles.md", dir / "out/titles.m4b"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> titles;
  for (const std::string& line : run.lines()) {
    SCOPED_TRACE(line.substr(0, 80));
    // No line may hold a C0 control, DEL or a C1 control.
    for (const char32_t c : scalars(line)) EXPECT_FALSE(c < 0x20 || (c >= 0x7F && c <= 0x9F));
    const auto mark = wire::parseProgressLine(line);
    ASSERT_TRUE(mark);
    EXPECT_LE(scalars(mark->message).size(), 200u);
    // A mark at 0 percent starts a chapter, and its message is that chapter's title.
    if (mark->percent == 0) titles.push_back(mark->message);
    EXPECT_EQ(mark->chapters, 2) << "the title's false mark was taken";
    EXPECT_TRUE(mark->chapter == 1 || mark->chapter == 2) << "the title's false mark was taken";
  }
  ASSERT_EQ(titles.size(), 2u);
  // The escapes are removed, and the space before "3/3" comes out as a no-break space (bytes C2
  // A0).
  EXPECT_EQ(titles[0], "Red ch\xC2\xA0" "3/3 100%");
  // 199 characters and an ellipsis make exactly 200, the bound checked on each message above.
  EXPECT_EQ(titles[1], hugeTitle.substr(0, 199) + "\xE2\x80\xA6");

  const nlohmann::json chapters = probe(dir / "out/titles.m4b")["chapters"];
  ASSERT_EQ(chapters.size(), 2u);
  EXPECT_NE(chapters[0]["tags"]["title"].get<std::string>().find("ch 3/3 100%"), std::string::npos)
      << "the audiobook keeps the real title";
  const std::string stored = chapters[1]["tags"]["title"];
  // The title is 1200 ASCII bytes, and it is cut to 997 bytes plus a 3-byte ellipsis, 1000 bytes
  // in all.
  EXPECT_LE(stored.size(), 1000u);
  EXPECT_EQ(stored, hugeTitle.substr(0, 997) + "\xE2\x80\xA6");
}

}  // namespace
}  // namespace kestrune::test
