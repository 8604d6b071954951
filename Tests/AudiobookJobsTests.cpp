// Audiobook jobs and their registry, with stand-in and real renderers.
#include "AudiobookJobs.hpp"
#include "FakeRenderer.hpp"
#include "TempDir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <thread>

namespace kestrune::test {
namespace {

using namespace std::chrono_literals;
using State = AudiobookJob::State;

/// Counts the signals it was asked to send.
class CountingProcess final : public RunningProcess {
 public:
  // Counts instead of signalling, so tests can check how often a job asks its process to terminate
  // or be killed.
  void terminate() override { terminations += 1; }
  void forceKill() override { kills += 1; }
  std::atomic<int> terminations{0};
  std::atomic<int> kills{0};
};

// An id is "ab-", a counter starting at 1, "-" and four lowercase hex digits. Lookup needs the
// exact string, so an extra character, a change of case or "" finds nothing.
TEST(AudiobookJobsTest, IdsCountUpWithFourRandomHexDigits) {
  AudiobookJobs jobs;
  const auto first = jobs.make("/tmp/a.m4b");
  const auto second = jobs.make("/tmp/a.m4b");
  EXPECT_TRUE(std::regex_match(first->id, std::regex("ab-1-[0-9a-f]{4}"))) << first->id;
  EXPECT_TRUE(std::regex_match(second->id, std::regex("ab-2-[0-9a-f]{4}"))) << second->id;
  EXPECT_EQ(jobs.job(first->id), first);
  EXPECT_EQ(jobs.job(second->id), second);
  EXPECT_EQ(jobs.job(first->id + "x"), nullptr);
  EXPECT_EQ(jobs.job("AB" + first->id.substr(2)), nullptr) << "ids are case-sensitive";
  EXPECT_EQ(jobs.job(""), nullptr);

  // The suffixes are random, not a function of the counter.
  std::set<std::string> suffixes;
  for (int i = 0; i < 40; ++i) suffixes.insert(jobs.make("/tmp/a.m4b")->id.substr(5));
  EXPECT_GT(suffixes.size(), 20u);
}

TEST(AudiobookJobTest, StartsRunningAndKeepsTheLastTwentyLines) {
  AudiobookJob job("ab-1-0000", "/tmp/out.m4b");
  EXPECT_EQ(job.state(), State::running(0, "starting"));
  EXPECT_TRUE(job.isRunning());
  for (int i = 1; i <= 25; ++i) job.record("line " + std::to_string(i));
  const std::deque<std::string> tail = job.tail();
  ASSERT_EQ(tail.size(), 20u);
  EXPECT_EQ(tail.front(), "line 6");
  EXPECT_EQ(tail.back(), "line 25");
  EXPECT_EQ(job.state(), State::running(0, "starting")) << "no progress line yet";
}

// record returns an update only for a line it parses as progress. In "Intro | ch 3/12 50%" the
// text before " | " becomes the message, while a line without a title is used whole. A later,
// lower percent still replaces the earlier one.
TEST(AudiobookJobTest, StateFollowsTheLatestProgressLineUntilFinished) {
  AudiobookJob job("ab-1-0000", "/tmp/out.m4b");
  const auto update = job.record("Intro | ch 3/12 50%");
  ASSERT_TRUE(update.has_value());
  EXPECT_EQ(job.state(), State::running(update->percent, "Intro"));

  EXPECT_FALSE(job.record("some chatter").has_value());
  EXPECT_EQ(job.state(), State::running(update->percent, "Intro"));

  job.record("ch 1/12 0%");
  EXPECT_EQ(job.state(), State::running(0, "ch 1/12 0%")) << "no ordering check: a lower percent is taken too";

  // A nonzero status fails the job. The reason is built from the tail: here its only progress
  // line, and in the next test an "error:" line, which wins over a later progress line.
  job.finish(9);
  const State finished = job.state();
  EXPECT_EQ(finished, State::failed("Audiobook render failed (exit 9): ch 1/12 0%"));
  // After finish, record still parses lines and keeps them in the tail, but the settled state no
  // longer changes.
  EXPECT_TRUE(job.record("ch 12/12 100%").has_value()) << "the update is still returned";
  EXPECT_EQ(job.state(), finished);
  EXPECT_FALSE(job.isRunning());
  EXPECT_EQ(job.tail().back(), "ch 12/12 100%") << "the tail still records";
}

// Status 0 gives done only if something, even a folder, exists at the output path. A cancel, or
// status 3, gives the cancelled failure whatever the file or status. Any other status fails with
// text from the tail, and with no lines the message ends after the exit code.
TEST(AudiobookJobTest, FinishSettlesTheFinalStateOnce) {
  TempDir dir;
  writeFile(dir / "written.m4b", "m4b");
  ASSERT_EQ(::mkdir((dir / "folder.m4b").c_str(), 0755), 0);
  struct Case {
    std::string output;
    bool cancelled;
    std::vector<std::string> lines;
    std::int32_t status;
    State want;
    const char* why;
  };
  const Case cases[] = {
      {dir / "written.m4b", false, {}, 0, State::done(dir / "written.m4b"), "success with the file"},
      {dir / "folder.m4b", false, {}, 0, State::done(dir / "folder.m4b"), "a folder counts as existing"},
      {dir / "missing.m4b", false, {}, 0,
       State::failed("The renderer finished but no file was written at " + (dir / "missing.m4b") + "."),
       "success without the file"},
      {dir / "written.m4b", true, {}, 0, State::failed("The audiobook render was cancelled."),
       "cancelled wins over a complete file"},
      {dir / "written.m4b", true, {"error: broken"}, 1, State::failed("The audiobook render was cancelled."),
       "cancelled wins over a failure"},
      {dir / "written.m4b", false, {"x"}, 3, State::failed("The audiobook render was cancelled."),
       "status 3 is a cancellation"},
      {dir / "written.m4b", false, {"error: unsupported file", "ch 1/2 3%"}, 1,
       State::failed("Audiobook render failed (exit 1): error: unsupported file"), "failure worded from the tail"},
      {dir / "written.m4b", false, {}, SIGKILL, State::failed("Audiobook render failed (exit 9)."),
       "killed without output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    AudiobookJob job("ab-1-0000", c.output);
    for (const auto& line : c.lines) job.record(line);
    if (c.cancelled) job.cancel();
    EXPECT_TRUE(job.isRunning()) << "cancel alone changes no state";
    job.finish(c.status);
    EXPECT_EQ(job.state(), c.want);
    // Flips between success and failure statuses, so a second finish would change the state if it
    // took effect.
    job.finish(c.status == 0 ? 1 : 0);
    EXPECT_EQ(job.state(), c.want) << "the first finish wins";
  }
}

// fail settles a running job with the given reason, and later fail or finish calls leave that
// state unchanged.
TEST(AudiobookJobTest, FailMarksOnlyARunningJob) {
  AudiobookJob job("ab-1-0000", "/nowhere/out.m4b");
  job.fail("Could not start the audiobook renderer: Permission denied");
  EXPECT_EQ(job.state(), State::failed("Could not start the audiobook renderer: Permission denied"));
  job.fail("other");
  job.finish(0);
  EXPECT_EQ(job.state(), State::failed("Could not start the audiobook renderer: Permission denied"));
}

// display puts each payload in quotes, escaping quotes, backslashes and newlines, as the third
// case shows. The percent always keeps a fractional part, so 0 prints as 0.0.
TEST(AudiobookJobTest, DisplayFormQuotesThePayload) {
  struct Case {
    State state;
    std::string want;
  };
  const Case cases[] = {
      {State::done("/tmp/out.m4b"), "done(path: \"/tmp/out.m4b\")"},
      {State::failed("The audiobook render was cancelled."), "failed(reason: \"The audiobook render was cancelled.\")"},
      {State::failed("say \"hi\"\\\n"), "failed(reason: \"say \\\"hi\\\"\\\\\\n\")"},
      {State::running(20.5, "ch 3/12 50%"), "running(percent: 20.5, message: \"ch 3/12 50%\")"},
      {State::running(0, "starting"), "running(percent: 0.0, message: \"starting\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.state.display(), c.want);
  }
}

// Each cancel asks the attached process to terminate again and never kills it. The state stays
// running until finish arrives.
TEST(AudiobookJobTest, CancelSignalsTheAttachedRendererOutsideTheLock) {
  AudiobookJob job("ab-1-0000", "/tmp/out.m4b");
  auto renderer = std::make_shared<CountingProcess>();
  job.attach(renderer);
  EXPECT_EQ(job.process(), renderer);
  EXPECT_EQ(renderer->terminations, 0);
  job.cancel();
  job.cancel();
  EXPECT_EQ(renderer->terminations, 2);
  EXPECT_EQ(renderer->kills, 0);
  EXPECT_TRUE(job.isRunning());
}

// A cancel made before attach is remembered: attach terminates the process at once, and a later
// finish with status 0 still reports the cancellation.
TEST(AudiobookJobTest, CancelBeforeAttachStopsTheRendererOnceAttached) {
  AudiobookJob job("ab-1-0000", "/tmp/out.m4b");
  job.cancel();
  auto renderer = std::make_shared<CountingProcess>();
  job.attach(renderer);
  EXPECT_EQ(renderer->terminations, 1) << "a cancel must not be lost while the renderer starts";
  job.finish(0);
  EXPECT_EQ(job.state(), State::failed("The audiobook render was cancelled."));
}

// Paths are compared after "..", "." and repeated slashes are resolved, both in the query and in a
// job's own output, but letter case is kept. Only running jobs count, so finished and failed jobs
// are ignored.
TEST(AudiobookJobsTest, IsRenderingComparesStandardizedPathsOfRunningJobs) {
  AudiobookJobs jobs;
  const auto running = jobs.make("/tmp/books/book.m4b");
  const auto finished = jobs.make("/tmp/books/done.m4b");
  finished->finish(1);
  const auto failed = jobs.make("/tmp/books/failed.m4b");
  failed->fail("gone");
  struct Case {
    std::string location;
    bool want;
    const char* why;
  };
  const Case cases[] = {
      {"/tmp/books/book.m4b", true, "same path"},
      {"/tmp/books/../books/book.m4b", true, "parent segment resolved"},
      {"/tmp/./books//book.m4b", true, "dot segment and double slash"},
      {"/tmp/books/Book.m4b", false, "letter case differs"},
      {"/tmp/books/done.m4b", false, "finished job ignored"},
      {"/tmp/books/failed.m4b", false, "failed job ignored"},
      {"/tmp/other.m4b", false, "no job"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(jobs.isRendering(c.location), c.want);
  }
  AudiobookJobs viaDots;
  viaDots.make("/tmp/books/../books/book.m4b");
  EXPECT_TRUE(viaDots.isRendering("/tmp/books/book.m4b")) << "the job's own output is standardized too";
}

// makeExclusive returns null while a running job writes the same resolved path. Once that job
// finishes the name is free again, and the new job keeps its output string exactly as given.
TEST(AudiobookJobsTest, MakeExclusiveRefusesAnOutputARunningJobWrites) {
  AudiobookJobs jobs;
  const auto first = jobs.makeExclusive("/tmp/books/book.m4b");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->output, "/tmp/books/book.m4b");
  EXPECT_EQ(jobs.makeExclusive("/tmp/books/../books/book.m4b"), nullptr);
  first->finish(1);
  const auto again = jobs.makeExclusive("/tmp/books/../books/book.m4b");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->output, "/tmp/books/../books/book.m4b") << "kept as given";
}

// All eight threads spin on go so their calls overlap, and half of them add a "./" segment.
// Exactly one job must be made, so the check and the registration must happen together and on
// resolved paths.
TEST(AudiobookJobsTest, MakeExclusiveFromManyThreadsRegistersOneJob) {
  AudiobookJobs jobs;
  std::atomic<int> made{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      const std::string output = t % 2 ? "/tmp/race/book.m4b" : "/tmp/race/./book.m4b";
      if (jobs.makeExclusive(output)) made += 1;
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(made, 1);
}

// makeUnique skips Novel.m4b because the file exists and Novel-1.m4b because a running job writes
// it, so it picks Novel-2. After that job finishes, Novel-1 is picked again.
TEST(AudiobookJobsTest, MakeUniqueSkipsExistingFilesAndRunningOutputs) {
  TempDir dir;
  writeFile(dir / "Novel.m4b", "taken");
  AudiobookJobs jobs;
  const auto writing = jobs.make(dir / "Novel-1.m4b");
  const auto next = jobs.makeUnique(dir / "Novel.m4b");
  EXPECT_EQ(next->output, dir / "Novel-2.m4b");
  writing->finish(1);
  EXPECT_EQ(jobs.makeUnique(dir / "Novel.m4b")->output, dir / "Novel-1.m4b") << "a finished job frees its name";
}

// Eight concurrent calls on an empty folder must produce Book.m4b and Book-1 through Book-7, each
// exactly once; any duplicate would leave fewer than eight names in the set.
TEST(AudiobookJobsTest, MakeUniqueFromManyThreadsGivesDistinctOutputs) {
  TempDir dir;
  AudiobookJobs jobs;
  constexpr int count = 8;
  std::vector<std::string> outputs(count);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < count; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      outputs[static_cast<std::size_t>(t)] = jobs.makeUnique(dir / "Book.m4b")->output;
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  std::set<std::string> want{dir / "Book.m4b"};
  for (int i = 1; i < count; ++i) want.insert(dir / ("Book-" + std::to_string(i) + ".m4b"));
  EXPECT_EQ(std::set<std::string>(outputs.begin(), outputs.end()), want);
}

// With no running job, shutdown must not wait out any deadline, far less than the wait seen in the
// stubborn-renderer test below.
TEST(AudiobookJobsTest, ShutdownWithoutRunningJobsReturnsAtOnce) {
  AudiobookJobs jobs;
  jobs.make("/tmp/a.m4b")->finish(1);
  const auto started = std::chrono::steady_clock::now();
  jobs.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
}

/// A job driven by a real renderer, as create_audiobook wires it.
std::shared_ptr<AudiobookJob> startJob(AudiobookJobs& jobs, ProcessRunning& runner, const std::string& renderer,
                                       const std::string& output) {
  // The callbacks capture the shared pointer, so the job stays alive for as long as lines or the
  // exit status can still arrive.
  auto job = jobs.make(output);
  auto started = runner.start(
      renderer, {"--render-audiobook", "/tmp/book.epub", output}, [job](const std::string& line) { job->record(line); },
      [job](std::int32_t status) { job->finish(status); });
  // If the start fails, the error is recorded and the job is returned unattached and still
  // running.
  if (!started) {
    ADD_FAILURE() << started.error();
    return job;
  }
  job->attach(*started);
  return job;
}

bool processGone(int pid) {
  struct stat info {};
  // A process counts as gone once its /proc entry is missing, which relies on Linux's /proc file
  // system.
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0;
}

// One renderer obeys SIGTERM, and the other traps it. shutdown must wait out its deadline, at
// least 1.9 seconds but under 4, and then kill the stubborn one. Both jobs end as cancelled, and
// both processes disappear.
TEST(AudiobookJobsTest, ShutdownStopsRenderersAndKillsOnesThatIgnoreSigterm) {
  TempDir obedientDir;
  TempDir stubbornDir;
  FakeRendererScript obedientScript;
  obedientScript.stderrChunks = FakeRendererScript::lines({"ch 1/2 10%"});
  obedientScript.runFor = 60s;
  obedientScript.pidFile = obedientDir / "pid";
  // Copied so both renderers share the progress line and the run time; only the trap and the pid
  // file differ.
  FakeRendererScript stubbornScript = obedientScript;
  stubbornScript.ignoreTerm = true;
  stubbornScript.pidFile = stubbornDir / "pid";
  const std::string obedient = FakeRenderer::install(obedientDir.path(), obedientScript);
  const std::string stubborn = FakeRenderer::install(stubbornDir.path(), stubbornScript);

  SystemProcessRunner runner;
  AudiobookJobs jobs;
  const auto obedientJob = startJob(jobs, runner, obedient, obedientDir / "out.m4b");
  const auto stubbornJob = startJob(jobs, runner, stubborn, stubbornDir / "out.m4b");
  // Both have set their traps once their first line arrived.
  ASSERT_TRUE(waitUntil([&] { return !obedientJob->tail().empty() && !stubbornJob->tail().empty(); }));

  const auto started = std::chrono::steady_clock::now();
  jobs.shutdown();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 1900ms) << "waits for the renderer that ignores SIGTERM";
  EXPECT_LT(took, 4s) << "but not much longer than its deadline";
  // The obedient job must already be settled when shutdown returns. The killed one may settle a
  // moment later, hence the wait below.
  EXPECT_FALSE(obedientJob->isRunning()) << "ended by SIGTERM within the deadline";

  ASSERT_TRUE(waitUntil([&] { return !stubbornJob->isRunning(); })) << "SIGKILL ends it";
  EXPECT_EQ(obedientJob->state(), State::failed("The audiobook render was cancelled."));
  EXPECT_EQ(stubbornJob->state(), State::failed("The audiobook render was cancelled."));
  EXPECT_TRUE(processGone(FakeRenderer::readPid(obedientDir / "pid")));
  EXPECT_TRUE(processGone(FakeRenderer::readPid(stubbornDir / "pid")));
}

// With only an obedient renderer, shutdown returns as soon as that renderer exits, well before the
// kill deadline.
TEST(AudiobookJobsTest, ShutdownReturnsAsSoonAsRenderersHaveStopped) {
  TempDir dir;
  FakeRendererScript script;
  script.stderrChunks = FakeRendererScript::lines({"ch 1/2 10%"});
  script.runFor = 60s;
  const std::string renderer = FakeRenderer::install(dir.path(), script);
  SystemProcessRunner runner;
  AudiobookJobs jobs;
  const auto job = startJob(jobs, runner, renderer, dir / "out.m4b");
  ASSERT_TRUE(waitUntil([&] { return !job->tail().empty(); }));
  const auto started = std::chrono::steady_clock::now();
  jobs.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  EXPECT_EQ(job->state(), State::failed("The audiobook render was cancelled."));
}

// Without runFor, the renderer prints its three lines, writes its output and exits 0. The job ends
// done, and the tail holds every line in order.
TEST(AudiobookJobsTest, RealRendererDrivesTheJobToDone) {
  TempDir dir;
  FakeRendererScript script;
  script.stderrChunks = FakeRendererScript::lines({"Opening", "Chapter 1 | ch 1/2 50%", "ch 2/2 100%"});
  const std::string renderer = FakeRenderer::install(dir.path(), script);
  SystemProcessRunner runner;
  AudiobookJobs jobs;
  const auto job = startJob(jobs, runner, renderer, dir / "out.m4b");
  ASSERT_TRUE(waitUntil([&] { return !job->isRunning(); }));
  EXPECT_EQ(job->state(), State::done(dir / "out.m4b"));
  EXPECT_EQ(readFile(dir / "out.m4b"), "fake m4b");
  EXPECT_EQ(job->tail(), (std::deque<std::string>{"Opening", "Chapter 1 | ch 1/2 50%", "ch 2/2 100%"}));
}

}  // namespace
}  // namespace kestrune::test
