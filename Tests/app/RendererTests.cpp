// The real Kestrune binary in renderer mode, as the helper runs it: stdin
// on /dev/null, stdout discarded, progress and diagnostics on stderr.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "FfProbe.hpp"
#include "Fixtures.hpp"
#include "ProcessFigures.hpp"
#include "render/RenderStatus.hpp"
#include "render/SpeechWorkers.hpp"
#include "TempDir.hpp"

extern char** environ;

namespace kestrune::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// A renderer child: its stderr read line by line, its exit status.
class Renderer {
 public:
  /// Starts the renderer with `arguments`, in the folder `cwd` when one is
  /// given.
  explicit Renderer(const std::vector<std::string>& arguments, const std::string& cwd = {}) {
    // O_CLOEXEC keeps both raw pipe ends out of the exec'd child, and the dup2 action onto fd 2
    // gives the child a copy without the flag. If the pipe fails, pid_ and stderr_ stay -1, so
    // readLine and wait return nothing at once.
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    std::vector<std::string> argv = {KESTRUNE_APP_BINARY, "--render-audiobook"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> pointers;
    // These are pointers into argv's own strings, which outlive the posix_spawn call; the final
    // null ends the argument list as exec requires.
    for (std::string& argument : argv) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child gets /dev/null on stdin and stdout, so only stderr carries output here and the
    // child never waits on input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    // The first argument doubles as the executable (no PATH search). On failure pid_ goes back to
    // -1, so the destructor kills nothing and wait returns nothing once the pipe ends.
    if (::posix_spawn(&pid_, pointers[0], &actions, nullptr, pointers.data(), environ) != 0) {
      ADD_FAILURE() << "cannot start " << KESTRUNE_APP_BINARY;
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(err[1]);
    // The parent's copy of the write end was just closed. Once the child, the last writer, exits,
    // read sees end of file.
    stderr_ = err[0];
  }

  // A child not yet reaped is killed and then reaped within 5 seconds, so it neither runs on nor
  // stays a zombie after the test.
  ~Renderer() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      wait(5s);
    }
    if (stderr_ >= 0) ::close(stderr_);
  }

  /// The next stderr line, or nothing at its end or after `timeout`.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = 60s) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      // Complete lines already buffered come out before any new read, so one read holding several
      // lines yields them over several calls. Each line returned is also appended to lines.
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        lines.push_back(line);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // A closed pipe or a passed deadline ends the call; with a zero or negative timeout only
      // buffered lines come out.
      if (stderr_ < 0 || left.count() <= 0) return std::nullopt;
      pollfd fd{stderr_, POLLIN, 0};
      // A poll timeout or interruption loops back, where the deadline check above ends the call.
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(stderr_, chunk, sizeof chunk);
      // Zero bytes means end of file, and a read error is treated the same. A last fragment
      // without a newline is returned as one final line: a buffer of "done" gives "done", and the
      // next call gives nothing.
      if (n <= 0) {
        ::close(stderr_);
        stderr_ = -1;
        if (!buffer_.empty()) {
          lines.push_back(buffer_);
          std::string rest = std::move(buffer_);
          buffer_.clear();
          return rest;
        }
        return std::nullopt;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  /// Reads the rest of stderr, then reaps the child: its exit status, or
  /// 128 + the signal, or nothing when it did not end in time.
  std::optional<int> wait(std::chrono::milliseconds timeout = 120s) {
    const auto deadline = Clock::now() + timeout;
    // Reading runs to end of file or the shared deadline, so every stderr line is in lines before
    // the status is taken. A child that keeps stderr open uses up the whole timeout here.
    while (readLine(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()))) {
    }
    if (status_ || pid_ <= 0) return status_;
    // stderr ended: the child is exiting; reaping takes a moment at most.
    for (int raw = 0; Clock::now() < deadline;) {
      const pid_t got = ::waitpid(pid_, &raw, WNOHANG);
      if (got == pid_) {
        // Exit code 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137, the shell's convention,
        // which the tests compare against.
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return status_;
      }
      // poll on zero descriptors is a 10 millisecond sleep between WNOHANG checks; the loop gives
      // up at the same deadline as the reading.
      pollfd none{-1, 0, 0};
      ::poll(&none, 0, 10);
    }
    return std::nullopt;
  }

  void signal(int signo) { ::kill(pid_, signo); }
  pid_t pid() const { return pid_; }

  std::vector<std::string> lines;  // every stderr line read so far

 private:
  pid_t pid_ = -1;
  int stderr_ = -1;
  std::string buffer_;
  // This is set once waitpid has reaped the child; the destructor kills only while it is empty,
  // and later waits return it directly.
  std::optional<int> status_;
};


/// The names in `folder`, hidden ones included.
std::string joined(const std::vector<std::string>& lines) {
  // A newline goes after each line, so {"a", "b"} gives "a\nb\n" and an empty list gives an empty
  // string. Failed assertions print it to show the renderer's stderr.
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

TEST(Renderer, RendersABookWithProgressInOrder) {
  TempDir out;
  const std::string output = out / "Keeper.m4b";
  Renderer renderer({fixture("lighthouse.epub"), output, "--dramatize"});
  ASSERT_EQ(renderer.wait(), 0) << joined(renderer.lines);

  // Every stderr line must match "<title> | ch <n>/<total> <percent>%", because the loop asserts
  // that each one does.
  const std::regex progress(R"(^(.*) \| ch (\d+)/(\d+) (\d+)%$)");
  // The pair compares the chapter first, then the percent. The percent must rise strictly within a
  // chapter and may restart at 0 in the next one, and starting at {0, -1} lets a first line of {1,
  // 0} pass.
  std::pair<int, int> last{0, -1};
  std::vector<std::string> titles;
  for (const std::string& line : renderer.lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, progress)) << line;
    EXPECT_EQ(m[3], "3");
    const std::pair<int, int> now{std::stoi(m[2]), std::stoi(m[4])};
    EXPECT_LT(last, now) << "progress went backwards or repeated: " << line;
    EXPECT_LE(now.second, 100);
    // A chapter's 0% line can appear only once, since a repeat breaks the strict order, so titles
    // gets exactly one entry per chapter.
    if (now.second == 0) titles.push_back(m[1]);
    last = now;
  }
  EXPECT_EQ(last, std::make_pair(3, 100));
  const std::vector<std::string> want = {"Chapter 1: The Storm", "Chapter 2: The Ship", "Chapter 3: The Morning"};
  EXPECT_EQ(titles, want);

  // The probe JSON gives times and the sample rate as strings, hence the string compares and the
  // stod calls below.
  const json info = probe(output);
  ASSERT_TRUE(info.is_object());
  // major_brand is a four-character code, hence the trailing space in "M4B ".
  EXPECT_EQ(info["format"]["tags"]["major_brand"], "M4B ");
  EXPECT_EQ(info["format"]["tags"]["title"], "The Lighthouse Keeper");
  EXPECT_EQ(info["streams"][0]["sample_rate"], "16000") << "the default voice's own rate, not resampled";
  ASSERT_EQ(info["chapters"].size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(info["chapters"][i]["tags"]["title"], want[i]);
    // Each chapter holds its title, its text and the pauses: seconds of speech.
    const double length = std::stod(info["chapters"][i]["end_time"].get<std::string>()) -
                          std::stod(info["chapters"][i]["start_time"].get<std::string>());
    EXPECT_GT(length, 3.0) << want[i];
  }
  EXPECT_EQ(folderEntries(out.path()), std::vector<std::string>{"Keeper.m4b"}) << "a temporary file was left";
  EXPECT_EQ(std::filesystem::status(output).permissions() & std::filesystem::perms::group_read,
            std::filesystem::perms::group_read)
      << "the audiobook keeps mkstemp's private mode";
}

TEST(Renderer, TagsTheAudiobookWithTheBooksAuthorAndCover) {
  TempDir out;
  const std::string output = out / "tide.m4b";
  Renderer renderer({fixture("books/tide.epub"), output});
  ASSERT_EQ(renderer.wait(), 0) << joined(renderer.lines);

  const json info = probe(output);
  ASSERT_TRUE(info.is_object());
  const json& tags = info["format"]["tags"];
  EXPECT_EQ(tags["title"], "The Tide Clock");
  EXPECT_EQ(tags["artist"], "Ada Quill");
  EXPECT_EQ(tags["album_artist"], "Ada Quill");
  EXPECT_EQ(tags["genre"], "Audiobook");
  // The audio first; the EPUB's cover is a picture attached to the file
  // (beside the chapters' text track).
  EXPECT_EQ(info["streams"][0]["codec_name"], "aac");
  // Every stream whose type is video counts as a picture. There must be exactly one: the PNG
  // cover, 8 pixels wide, flagged as an attached picture rather than playable video.
  std::vector<json> pictures;
  for (const json& stream : info["streams"]) {
    if (stream["codec_type"] == "video") pictures.push_back(stream);
  }
  ASSERT_EQ(pictures.size(), 1u) << info.dump();
  EXPECT_EQ(pictures[0]["codec_name"], "png");
  EXPECT_EQ(pictures[0]["width"], 8);
  EXPECT_EQ(pictures[0]["disposition"]["attached_pic"], 1);
  EXPECT_EQ(info["chapters"].size(), 5u) << info.dump();
}

TEST(Renderer, ReadsBooksByRelativeAndAbsolutePaths) {
  // Every book type, named relatively from a folder elsewhere and absolutely.
  // The renderer reads the book before it looks up the voice: an unknown
  // voice as the only error says the book was read.
  TempDir dir;
  const std::vector<std::string> books = {"lighthouse.txt",  "harbour.text",   "lighthouse.md",  "keeper.markdown",
                                          "lighthouse.epub", "lighthouse.docx", "lighthouse.rtf", "lighthouse.pdf"};
  const std::string data = KESTRUNE_APP_TEST_DATA;
  // This is the data folder named relative to dir, for example "../../data" when both share a
  // grandparent, so the first form is resolved from dir's position.
  const std::string fromDir = std::filesystem::relative(data, dir.path()).string();
  struct Form {
    std::string cwd;
    std::string prefix;
    std::string why;
  };
  const std::vector<Form> forms = {{dir.path(), fromDir + "/", "a relative path through parent folders"},
                                   {dir.path(), data + "/", "an absolute path"}};
  // Eight book types times two path forms make sixteen runs. Each must end with exit 1 and exactly
  // one stderr line, so no progress or warning may come before the voice is rejected.
  for (const std::string& book : books) {
    for (const Form& form : forms) {
      SCOPED_TRACE(book + ", " + form.why);
      Renderer renderer({form.prefix + book, dir / "out.m4b", "--voice", "espeak:no-such-voice"}, form.cwd);
      EXPECT_EQ(renderer.wait(), 1);
      EXPECT_EQ(renderer.lines, std::vector<std::string>{"error: unknown voice espeak:no-such-voice"});
    }
  }
  // A whole render with the book and the output both named relatively.
  Renderer renderer({fromDir + "/lighthouse.pdf", "keeper.m4b"}, dir.path());
  // The run happens inside dir, so "keeper.m4b" lands there. It must then be dir's only entry,
  // which also shows that the sixteen failed runs left no out.m4b.
  ASSERT_EQ(renderer.wait(), 0) << joined(renderer.lines);
  const json info = probe(dir / "keeper.m4b");
  ASSERT_TRUE(info.is_object());
  EXPECT_EQ(info["chapters"].size(), 3u) << info.dump();
  EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"keeper.m4b"});
}

TEST(Renderer, FailsWithAnErrorLineAndWritesNothing) {
  TempDir dir;
  writeFile(dir / "book.mobi", "text");
  writeFile(dir / "empty.txt", "\n\n");
  writeFile(dir / "ok.txt", "Some words.");
  const std::string output = dir / "out/book.m4b";
  // Every case writes to out/ or to a folder beside it, and out/ must stay empty after each one,
  // so no failure leaves a partial or empty book.
  std::filesystem::create_directory(dir / "out");
  struct Case {
    std::vector<std::string> arguments;
    std::string line;
    std::string why;
  };
  // Each case expects one stderr line and nothing more. The missing-folder case points at
  // dir/nowhere, which is never created.
  const std::vector<Case> cases = {
      {{dir / "book.mobi", output}, "error: unsupported book type .mobi", "unknown type"},
      {{dir / "none.epub", output},
       "error: cannot read " + (dir / "none.epub") + ": No such file or directory",
       "missing book"},
      {{dir / "empty.txt", output}, "error: no text to read in " + (dir / "empty.txt"), "no text"},
      {{fixture("pdf/scan.pdf"), output},
       "error: " + fixture("pdf/scan.pdf") + " has no text to read (a scanned PDF needs text recognition first)",
       "a scan"},
      {{dir / "ok.txt", dir / "nowhere/out.m4b"},
       "error: the output folder " + (dir / "nowhere") + " does not exist",
       "missing output folder"},
      {{dir / "ok.txt", output, "--voice", "espeak:no-such-voice"},
       "error: unknown voice espeak:no-such-voice",
       "unknown voice"},
      {{dir / "ok.txt"},
       "error: usage: Kestrune --render-audiobook <book> <output> [--voice <id>] [--dramatize]",
       "missing output"},
      {{dir / "ok.txt", output, "--fast"},
       "error: unknown option --fast; usage: Kestrune --render-audiobook <book> <output> [--voice <id>] [--dramatize]",
       "unknown option"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Renderer renderer(c.arguments);
    EXPECT_EQ(renderer.wait(), 1);
    EXPECT_EQ(renderer.lines, std::vector<std::string>{c.line});
    EXPECT_TRUE(folderEntries(dir / "out").empty());
  }
}

TEST(Renderer, StopsOnSigtermAndLeavesNoFileAndNoWorker) {
  TempDir dir;
  // The renders' status files go to the app's data folder, here a private one.
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  const std::string appFolder = dir / "data/Kestrune";
  // 400 identical paragraphs under one heading make a single chapter long enough for the signal to
  // land mid-render.
  std::string book = "Chapter 1: Long\n\n";
  for (int i = 0; i < 400; ++i) book += "The keeper climbed the stairs again and counted every step on the way up.\n\n";
  writeFile(dir / "long.txt", book);
  struct Case {
    int signal;
    int want;  // exit status, or 128 + the signal
    std::string why;
  };
  // SIGTERM lets the renderer stop itself with exit code 3. SIGKILL cannot be caught, so every
  // check after it must hold without any cleanup by the renderer.
  for (const Case& c : std::vector<Case>{{SIGTERM, 3, "stopped"}, {SIGKILL, 128 + SIGKILL, "killed outright"}}) {
    SCOPED_TRACE(c.why);
    std::filesystem::create_directory(dir / "out");
    Renderer renderer({dir / "long.txt", dir / "out/long.m4b"});
    // Some audio is written before the stop: the first percent after 0.
    std::optional<std::string> line;
    // Reading stops at the first line without " 0%". " 10%" and "100%" lack that substring because
    // a digit comes before the 0. If stderr ends first, the loop yields nothing and the next
    // assertion fails.
    while ((line = renderer.readLine()) && line->find(" 0%") != std::string::npos) {
    }
    ASSERT_TRUE(line) << "no progress beyond 0%: " << joined(renderer.lines);
    ASSERT_NE(line->find("ch 1/1 "), std::string::npos) << *line;
    EXPECT_TRUE(folderEntries(dir / "out").empty()) << "the partial file has no name while it is written";
    // The main window lists the render with its progress, from its status file.
    ASSERT_TRUE(waitUntil([&] { return !app::rendersUnderWay(appFolder).empty(); }));
    const auto listed = app::rendersUnderWay(appFolder);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].process, renderer.pid());
    EXPECT_EQ(listed[0].book, dir / "long.txt");
    EXPECT_EQ(listed[0].output, dir / "out/long.m4b");
    EXPECT_TRUE(listed[0].progress.starts_with("Chapter 1: Long | ch 1/1 ")) << listed[0].progress;
    // Speech comes from one worker per processor.
    const std::vector<int> workers = childProcesses(renderer.pid());
    // When renderWorkerCount is above 1, that many direct children are expected; otherwise the
    // renderer has no child processes at all.
    EXPECT_EQ(workers.size(), app::renderWorkerCount() > 1 ? app::renderWorkerCount() : 0u);

    const auto sent = Clock::now();
    renderer.signal(c.signal);
    // The clock started before the signal, so the 10 seconds below cover stopping, draining stderr
    // and reaping.
    EXPECT_EQ(renderer.wait(), c.want) << joined(renderer.lines);
    // Generous: the machine is shared; the render itself checks between pieces of audio.
    EXPECT_LT(Clock::now() - sent, 10s);
    // Each worker is a separate process and is polled until it has ended, so none may outlive the
    // stopped renderer.
    for (int worker : workers) {
      EXPECT_TRUE(waitUntil([&] { return processEnded(worker); })) << "worker " << worker << " outlived the render";
    }
    if (c.signal == SIGTERM) {
      ASSERT_FALSE(renderer.lines.empty());
      EXPECT_EQ(renderer.lines.back(), "stopped: received SIGTERM");
    }
    EXPECT_TRUE(folderEntries(dir / "out").empty()) << "the partial file was left";
    EXPECT_TRUE(app::rendersUnderWay(appFolder).empty()) << "an ended render is no longer listed";
    EXPECT_TRUE(folderEntries(app::renderStatusFolder(appFolder)).empty()) << "its status file was left";
    // out/ is removed here and recreated at the top of the loop, so the SIGKILL case starts from
    // an empty folder.
    std::filesystem::remove_all(dir / "out");
  }
  ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace kestrune::test
