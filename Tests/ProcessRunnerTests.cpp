// The renderer process runner against real child processes (small sh scripts).
#include "FakeRenderer.hpp"
#include "ProcessRunner.hpp"
#include "TempDir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kestrune::test {
namespace {

using namespace std::chrono_literals;

/// What one child reported through its callbacks. Shared with the reader
/// thread, which may outlive a failed test.
struct ChildReport {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> lines;        // guarded by lock
  std::optional<std::int32_t> status;    // guarded by lock
  int exitCalls = 0;                     // guarded by lock
  // Set when a line arrives after the exit handler ran; the runner must deliver every line before
  // reporting the exit.
  bool lineAfterExit = false;            // guarded by lock

  // Each handler captures the shared_ptr, so the report lives as long as the runner keeps a
  // handler, even after a failed test drops its own pointer. LaunchFailure counts these owners.
  ProcessRunning::LineHandler lineHandler(const std::shared_ptr<ChildReport>& self) {
    return [self](const std::string& line) {
      std::lock_guard<std::mutex> guard(self->lock);
      if (self->exitCalls > 0) self->lineAfterExit = true;
      self->lines.push_back(line);
      self->changed.notify_all();
    };
  }
  ProcessRunning::ExitHandler exitHandler(const std::shared_ptr<ChildReport>& self) {
    return [self](std::int32_t exitStatus) {
      std::lock_guard<std::mutex> guard(self->lock);
      self->exitCalls += 1;
      self->status = exitStatus;
      self->changed.notify_all();
    };
  }

  // Returns the status reached within timeout. nullopt means no exit was reported in that time,
  // which the tests use to show a child still runs.
  std::optional<std::int32_t> waitForExit(std::chrono::milliseconds timeout = 20s) {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait_for(guard, timeout, [this] { return status.has_value(); });
    return status;
  }
  // Returns false if fewer than count lines arrived within the timeout.
  bool waitForLines(std::size_t count, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, timeout, [&] { return lines.size() >= count; });
  }
  std::vector<std::string> linesSoFar() {
    std::lock_guard<std::mutex> guard(lock);
    return lines;
  }
};

class ProcessRunnerTest : public ::testing::Test {
 protected:
  /// Starts `executable` and expects the launch to succeed.
  std::shared_ptr<RunningProcess> start(const std::string& executable, const std::shared_ptr<ChildReport>& report,
                                        const std::vector<std::string>& arguments = {}) {
    // Each started process is recorded so that TearDown can kill it. On failure it returns nullptr
    // after ADD_FAILURE, so callers guard with ASSERT_NE.
    auto started = runner.start(executable, arguments, report->lineHandler(report), report->exitHandler(report));
    if (!started) {
      ADD_FAILURE() << "launch failed: " << started.error();
      return nullptr;
    }
    started_.push_back(*started);
    return *started;
  }

  // A failed test must not leave its long-running children behind.
  void TearDown() override {
    // A signal to an exited child is a no-op and reports no second exit (see SignalsAfterExit), so
    // killing every started process here leaves finished ones unaffected.
    for (const auto& process : started_) process->forceKill();
  }

  TempDir dir;
  SystemProcessRunner runner;

 private:
  std::vector<std::shared_ptr<RunningProcess>> started_;
};

// OutputLineSplitter cuts only at LF. It trims a complete line of CR and surrounding whitespace,
// including EM SPACE and VT, but leaves the unterminated rest given at finish untrimmed. Invalid
// UTF-8 becomes U+FFFD, yet a sequence split across chunks is joined first.
TEST(OutputLineSplitterTest, SplitsOnlyAtLineFeedsHoweverTheBytesArrive) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> want;
    const char* why;
  };
  // First case traced: "ch 1/2" and " 50%\r\n" join to "ch 1/2 50%\r", and trimming removes only
  // the CR. The space at the seam is inside the line and stays.
  const Case cases[] = {
      {{"ch 1/2", " 50%\r\n"}, {"ch 1/2 50%"}, "CR and the space around a chunk seam are trimmed from a complete line"},
      {{"a\n\nb\n"}, {"a", "", "b"}, "empty lines are delivered"},
      {{"a", "\n", "", "\n", "b\n"}, {"a", "", "b"}, "chunk seams and empty chunks change nothing"},
      {{"x\n  done"}, {"x", "  done"}, "the unterminated rest is delivered untrimmed at the end"},
      {{"tail \r"}, {"tail \r"}, "even a trailing CR stays on the unterminated rest"},
      {{"\t lead \xE2\x80\x83\x0B\n"}, {"lead"}, "tabs, spaces, EM SPACE and VT are trimmed"},
      {{"caf\xC3", "\xA9\n"}, {"caf\xC3\xA9"}, "a UTF-8 sequence split over chunks is joined, not repaired"},
      {{"bad \xFF byte\n"}, {"bad \xEF\xBF\xBD byte"}, "an invalid byte becomes U+FFFD"},
      {{"cut \xE2\x80"}, {"cut \xEF\xBF\xBD"}, "a sequence cut off by the end of stream becomes U+FFFD"},
      {{}, {}, "no output, no line"},
      {{"\n"}, {""}, "a lone line feed is one empty line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    OutputLineSplitter splitter;
    std::vector<std::string> got;
    const auto collect = [&got](const std::string& line) { got.push_back(line); };
    for (const std::string& chunk : c.chunks) splitter.feed(chunk, collect);
    splitter.finish(collect);
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(ProcessRunnerTest, DeliversLinesThenExitStatusFromARealChild) {
  struct Case {
    FakeRendererScript script;
    std::vector<std::string> want;
    std::int32_t status;
    const char* why;
  };
  FakeRendererScript crlfSplit;
  crlfSplit.stderrChunks = {"ch 1/2", " 50%\r\n"};
  crlfSplit.delay = 200ms;
  FakeRendererScript emptyLine;
  emptyLine.stderrChunks = {"a\n\nb\n"};
  FakeRendererScript unterminated;
  unterminated.stderrChunks = {"first\n", "  done"};
  FakeRendererScript onlyStdout;
  onlyStdout.stdoutText = "ch 1/2 50%\nsomething\n";
  FakeRendererScript exitThree;
  exitThree.stderrChunks = FakeRendererScript::lines({"stopped: cancelled"});
  exitThree.exitStatus = 3;
  FakeRendererScript invalidUTF8;
  invalidUTF8.stderrChunks = {"\xC3(ok\n"};
  invalidUTF8.exitStatus = 1;

  // For every case the checks are the exact lines, one exit call with the expected status, and no
  // line after that exit.
  const Case cases[] = {
      {crlfSplit, {"ch 1/2 50%"}, 0, "CRLF line written in two chunks"},
      {emptyLine, {"a", "", "b"}, 0, "empty line between two lines"},
      {unterminated, {"first", "  done"}, 0, "last line without a line feed keeps its leading spaces"},
      {onlyStdout, {}, 0, "standard output is discarded"},
      {exitThree, {"stopped: cancelled"}, 3, "exit code passed through"},
      {invalidUTF8, {"\xEF\xBF\xBD(ok"}, 1, "invalid UTF-8 repaired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string renderer = FakeRenderer::install(dir.path(), c.script);
    auto report = std::make_shared<ChildReport>();
    ASSERT_NE(start(renderer, report), nullptr);
    ASSERT_EQ(report->waitForExit(), c.status);
    // Fields are read under the report's lock, since the runner's thread may still hold the
    // report.
    std::lock_guard<std::mutex> guard(report->lock);
    EXPECT_EQ(report->lines, c.want);
    EXPECT_EQ(report->exitCalls, 1);
    EXPECT_FALSE(report->lineAfterExit);
  }
}

TEST_F(ProcessRunnerTest, PassesArgumentsAfterTheProgramName) {
  FakeRendererScript script;
  script.argvFile = dir / "argv";
  script.writeOutput = false;
  const std::string renderer = FakeRenderer::install(dir.path(), script);
  auto report = std::make_shared<ChildReport>();
  // The arguments include a space, an empty string and a quote. The argv file lists one per line,
  // showing each arrived as a separate, unchanged argument with the empty one kept.
  ASSERT_NE(start(renderer, report, {"--render-audiobook", "/tmp/a book.epub", "", "it's"}), nullptr);
  ASSERT_EQ(report->waitForExit(), 0);
  EXPECT_EQ(readFile(dir / "argv"), "--render-audiobook\n/tmp/a book.epub\n\nit's\n");
}

// A child ended by a signal is reported with that signal's number as its status, so the expected
// values are SIGTERM and SIGKILL rather than exit codes.
TEST_F(ProcessRunnerTest, TerminateAndForceKillEndTheChildWithTheirSignal) {
  struct Case {
    bool ignoreTerm;
    bool useForceKill;
    std::int32_t status;
    const char* why;
  };
  const Case cases[] = {
      {false, false, SIGTERM, "terminate sends SIGTERM"},
      {false, true, SIGKILL, "forceKill sends SIGKILL"},
      {true, true, SIGKILL, "forceKill stops a child that ignores SIGTERM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    FakeRendererScript script;
    script.stderrChunks = FakeRendererScript::lines({"ready"});
    script.runFor = 60s;
    script.ignoreTerm = c.ignoreTerm;
    const std::string renderer = FakeRenderer::install(dir.path(), script);
    auto report = std::make_shared<ChildReport>();
    auto process = start(renderer, report);
    ASSERT_NE(process, nullptr);
    ASSERT_TRUE(report->waitForLines(1));  // the trap is set by now
    // With SIGTERM ignored, 500ms must pass without an exit before forceKill is tried, showing
    // that terminate alone does not end this child.
    if (c.ignoreTerm) {
      process->terminate();
      EXPECT_EQ(report->waitForExit(500ms), std::nullopt) << "SIGTERM should have been ignored";
    }
    c.useForceKill ? process->forceKill() : process->terminate();
    EXPECT_EQ(report->waitForExit(), c.status);
  }
}

TEST_F(ProcessRunnerTest, SignalsAfterExitAreNoOpsAndTheChildIsReaped) {
  FakeRendererScript script;
  script.pidFile = dir / "pid";
  script.exitStatus = 7;
  const std::string renderer = FakeRenderer::install(dir.path(), script);
  auto report = std::make_shared<ChildReport>();
  auto process = start(renderer, report);
  ASSERT_NE(process, nullptr);
  ASSERT_EQ(report->waitForExit(), 7);

  // The script wrote its own pid, so the test can ask the kernel directly whether the child is
  // still waiting to be reaped.
  const pid_t pid = FakeRenderer::readPid(dir / "pid");
  ASSERT_GT(pid, 0);
  // Reaped by the reader before onExit: no zombie is left to collect.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  // ECHILD means the pid is no longer a child this process can wait for, because the runner
  // already collected it.
  EXPECT_EQ(errno, ECHILD);

  // After the exit, neither call may reach the pid again or report a second exit; exitCalls stays
  // 1 and status stays 7.
  process->terminate();
  process->forceKill();
  std::lock_guard<std::mutex> guard(report->lock);
  EXPECT_EQ(report->exitCalls, 1);
  EXPECT_EQ(report->status, 7);
}

// A failed launch returns the system's error text from start and calls neither handler. A
// directory fails with "Permission denied", like a file without execute permission.
TEST_F(ProcessRunnerTest, LaunchFailureReturnsTheSystemTextAndCallsNothing) {
  // Mode 0644 leaves the script without execute permission.
  writeFile(dir / "not-executable", "#!/bin/sh\nexit 0\n", 0644);
  struct Case {
    std::string executable;
    std::string want;
    const char* why;
  };
  const Case cases[] = {
      {dir / "missing", "No such file or directory", "missing file"},
      {dir / "not-executable", "Permission denied", "file without execute permission"},
      {dir.path(), "Permission denied", "a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto report = std::make_shared<ChildReport>();
    auto started = runner.start(c.executable, {}, report->lineHandler(report), report->exitHandler(report));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.want);
    // Nothing may call back later either; the handlers are the only owners left.
    EXPECT_EQ(report.use_count(), 1);
  }
}

TEST_F(ProcessRunnerTest, ChildInheritsOnlyItsThreeStandardStreams) {
  // Descriptors a careless library might leave without close-on-exec.
  const int leakedFile = ::open("/dev/null", O_RDONLY);
  int leakedPipe[2];
  ASSERT_EQ(::pipe(leakedPipe), 0);
  ASSERT_GE(leakedFile, 0);

  FakeRendererScript script;
  script.fdsFile = dir / "fds";
  script.writeOutput = false;
  const std::string renderer = FakeRenderer::install(dir.path(), script);
  auto report = std::make_shared<ChildReport>();
  ASSERT_NE(start(renderer, report), nullptr);
  EXPECT_EQ(report->waitForExit(), 0);
  // The fds file lists what the child saw open; it must be exactly 0, 1 and 2.
  EXPECT_EQ(FakeRenderer::inheritedDescriptors(dir / "fds"), (std::vector<int>{0, 1, 2})) << readFile(dir / "fds");

  ::close(leakedFile);
  ::close(leakedPipe[0]);
  ::close(leakedPipe[1]);
}

TEST_F(ProcessRunnerTest, StandardInputAndOutputAreTheNullDeviceAndStderrThePipe) {
  // dash applies a command's redirections in itself before it forks, so the
  // links are read in a command substitution that redirects nothing.
  const std::string renderer = FakeRenderer::installRaw(
      dir.path(), "links=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\nprintf '%s\\n' \"$links\" >&2\n");
  auto report = std::make_shared<ChildReport>();
  ASSERT_NE(start(renderer, report), nullptr);
  ASSERT_EQ(report->waitForExit(), 0);
  // Three lines come back: stdin and stdout link to /dev/null, and stderr links to a pipe, whose
  // /proc link text starts with "pipe:".
  const std::vector<std::string> lines = report->linesSoFar();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "/dev/null");
  EXPECT_EQ(lines[1], "/dev/null");
  EXPECT_EQ(lines[2].rfind("pipe:", 0), 0u) << lines[2];
}

/// Blocks SIGTERM, SIGINT and SIGHUP in this thread and ignores SIGPIPE and
/// SIGHUP process-wide, as the helper does; restores everything on exit.
class HelperSignalSetup {
 public:
  // pthread_sigmask changes only the calling thread's mask, while sigaction changes dispositions
  // for the whole process. Both previous settings are saved so the destructor can restore them in
  // reverse order.
  HelperSignalSetup() {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&blocked, signo);
    pthread_sigmask(SIG_BLOCK, &blocked, &previousMask_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previousPipe_);
    sigaction(SIGHUP, &ignore, &previousHup_);
  }
  ~HelperSignalSetup() {
    sigaction(SIGHUP, &previousHup_, nullptr);
    sigaction(SIGPIPE, &previousPipe_, nullptr);
    pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
  }
  HelperSignalSetup(const HelperSignalSetup&) = delete;
  HelperSignalSetup& operator=(const HelperSignalSetup&) = delete;

 private:
  sigset_t previousMask_;
  struct sigaction previousPipe_ {};
  struct sigaction previousHup_ {};
};

// Finds the line starting with "field:" in /proc/<pid>/status text and parses the rest as hex;
// stoull skips the tab after the colon. If the field is missing it records a failure and returns
// all ones, so the mask checks fail too.
unsigned long long statusMask(const std::string& status, const std::string& field) {
  std::istringstream in(status);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  }
  ADD_FAILURE() << "no " << field << " in " << status;
  return ~0ULL;
}

TEST_F(ProcessRunnerTest, ChildStartsWithEmptyMaskAndDefaultDispositions) {
  FakeRendererScript script;
  script.statusFile = dir / "status";
  script.stderrChunks = FakeRendererScript::lines({"ready"});
  script.runFor = 60s;
  const std::string renderer = FakeRenderer::install(dir.path(), script);
  auto report = std::make_shared<ChildReport>();
  std::shared_ptr<RunningProcess> process;
  {
    // The setup is active only while start runs in this scope. The child is therefore forked with
    // SIGTERM, SIGINT and SIGHUP blocked and SIGPIPE and SIGHUP ignored, and the runner must reset
    // both mask and dispositions in the child.
    HelperSignalSetup helperLike;
    process = start(renderer, report);
  }
  ASSERT_NE(process, nullptr);
  ASSERT_TRUE(report->waitForLines(1));

  const std::string status = readFile(dir / "status");
  EXPECT_EQ(statusMask(status, "SigBlk"), 0u);
  // In the /proc status masks, signal n is bit n-1. This mask selects the four signals the helper
  // changes, so other ignored signals do not matter.
  const unsigned long long helperSignals =
      (1ULL << (SIGTERM - 1)) | (1ULL << (SIGINT - 1)) | (1ULL << (SIGHUP - 1)) | (1ULL << (SIGPIPE - 1));
  EXPECT_EQ(statusMask(status, "SigIgn") & helperSignals, 0u);
  // And so a plain SIGTERM stops it.
  process->terminate();
  EXPECT_EQ(report->waitForExit(), SIGTERM);
}

// Closing stderr ends the line stream while the child keeps running. The runner must still follow
// the process itself: there is no exit within 300ms, and SIGTERM is reported after terminate.
TEST_F(ProcessRunnerTest, ChildThatClosesStderrEarlyIsStillFollowedToItsExit) {
  FakeRendererScript script;
  script.stderrChunks = FakeRendererScript::lines({"closing"});
  script.closeStderrEarly = true;
  script.runFor = 60s;
  const std::string renderer = FakeRenderer::install(dir.path(), script);
  auto report = std::make_shared<ChildReport>();
  auto process = start(renderer, report);
  ASSERT_NE(process, nullptr);
  ASSERT_TRUE(report->waitForLines(1));
  EXPECT_EQ(report->waitForExit(300ms), std::nullopt) << "the child still runs";
  process->terminate();
  EXPECT_EQ(report->waitForExit(), SIGTERM);
  EXPECT_EQ(report->linesSoFar(), std::vector<std::string>{"closing"});
}

/// The state letter of /proc/<pid>/stat ('Z' for a zombie), or 0.
char processState(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The state is read after the last ')' and one space, since the command name in parentheses may
  // itself contain spaces or ')'. For "123 (sh) Z 1 ..." it gives 'Z'. A missing or short file
  // gives 0.
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// The grandchild holds the stderr pipe for about a second, so the child, which exited with 5,
// stays a zombie until the stream ends. Signals sent in that window must not change the reported
// status, and "late" still arrives before the exit is reported.
TEST_F(ProcessRunnerTest, GrandchildHoldingStderrDelaysOnlyTheReport) {
  // The child exits at once; the grandchild keeps the stream open a little longer.
  const std::string renderer = FakeRenderer::installRaw(
      dir.path(), "echo $$ > '" + (dir / "pid") +
                      "'\n(sleep 1; echo late >&2) </dev/null >/dev/null &\necho early >&2\nexit 5\n");
  auto report = std::make_shared<ChildReport>();
  auto process = start(renderer, report);
  ASSERT_NE(process, nullptr);
  ASSERT_TRUE(report->waitForLines(1));
  const int pid = FakeRenderer::readPid(dir / "pid");
  ASSERT_GT(pid, 0);
  // Exited but not reaped while the stream is open: a signal now changes nothing.
  ASSERT_TRUE(waitUntil([pid] { return processState(pid) == 'Z'; }));
  process->terminate();
  process->forceKill();
  ASSERT_EQ(report->waitForExit(), 5);
  EXPECT_EQ(report->linesSoFar(), (std::vector<std::string>{"early", "late"}));
}

TEST_F(ProcessRunnerTest, ChildrenStartedTogetherEachEndTheirOwnStream) {
  // If one child's pipe leaked into another, its end of stream would wait
  // for the other child; the long runner must not hold up the short ones.
  FakeRendererScript longScript;
  longScript.runFor = 60s;
  TempDir longDir;
  const std::string longRenderer = FakeRenderer::install(longDir.path(), longScript);
  const std::string shortRenderer =
      FakeRenderer::installRaw(dir.path(), "echo \"child $1\" >&2\nexit \"$1\"\n");

  auto longReport = std::make_shared<ChildReport>();
  auto longProcess = start(longRenderer, longReport);
  ASSERT_NE(longProcess, nullptr);

  // Four threads each start three short children at once, so the launches overlap. Child index i
  // gets the argument i+10, prints "child i+10" and exits with i+10; index 0 exits 10 and index 11
  // exits 21.
  constexpr int threads = 4;
  constexpr int perThread = 3;
  std::vector<std::shared_ptr<ChildReport>> reports(threads * perThread);
  for (auto& report : reports) report = std::make_shared<ChildReport>();
  std::vector<std::thread> starters;
  for (int t = 0; t < threads; ++t) {
    starters.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        const int index = t * perThread + i;
        auto& report = reports[static_cast<std::size_t>(index)];
        auto started = runner.start(shortRenderer, {std::to_string(index + 10)}, report->lineHandler(report),
                                    report->exitHandler(report));
        EXPECT_TRUE(started) << (started ? "" : started.error());
      }
    });
  }
  for (auto& starter : starters) starter.join();
  for (std::size_t i = 0; i < reports.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reports[i]->waitForExit(), static_cast<std::int32_t>(i + 10));
    EXPECT_EQ(reports[i]->linesSoFar(), std::vector<std::string>{"child " + std::to_string(i + 10)});
  }
  // waitForExit(0ms) checks without waiting. The long runner is still alive, so none of the short
  // children's ends depended on it; forceKill then ends it with SIGKILL.
  EXPECT_EQ(longReport->waitForExit(0ms), std::nullopt);
  longProcess->forceKill();
  EXPECT_EQ(longReport->waitForExit(), SIGKILL);
}

}  // namespace
}  // namespace kestrune::test
