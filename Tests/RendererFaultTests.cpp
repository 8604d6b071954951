// Renderers that misbehave, through a copy of the real binary that finds the
// fake renderer beside itself: floods, broken text, streams closed early or
// held open by a grandchild, deaths by signal.
#include "FakeRenderer.hpp"
#include "McpProcess.hpp"
#include "ProcessFigures.hpp"
#include "TempDir.hpp"
#include "Text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace kestrune::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

std::string resultLine(const std::string& id, const std::string& text, bool isError = false) {
  json line = {{"jsonrpc", "2.0"},
               {"id", id},
               {"result", {{"content", json::array({{{"type", "text"}, {"text", text}}})}, {"isError", isError}}}};
  return line.dump();
}

/// The job id inside a "started" or "finished" text, or "".
std::string jobId(const std::string& line) {
  std::smatch match;
  static const std::regex pattern("Audiobook job (ab-[0-9]+-[0-9a-f]{4}) ");
  return std::regex_search(line, match, pattern) ? std::string(match[1]) : "";
}

std::string startedText(const std::string& id, const std::string& output) {
  return "Audiobook job " + id + " started. Output will be " + output +
         ". It runs in the background and can take many minutes; call audiobook_status with job_id \"" + id +
         "\" to check progress.";
}

/// Ends a process the test started indirectly, if it still runs.
void killIfRunning(int pid) {
  if (pid > 0) ::kill(pid, SIGKILL);
}

class RendererFaultTest : public ::testing::Test {
 protected:
  RendererFaultTest() {
    writeFile(book, "chapter one");
    EXPECT_TRUE(std::filesystem::create_directory(appFolder));
  }
  ~RendererFaultTest() override { killIfRunning(FakeRenderer::readPid(home / "grandchild.pid")); }

  /// Installs a renderer with `body` (see FakeRenderer::installRaw) and starts
  /// the helper copy beside it.
  McpProcess& start(const std::string& body) {
    FakeRenderer::installRaw(appFolder, body);
    return launch();
  }
  McpProcess& start(const FakeRendererScript& script) {
    FakeRenderer::install(appFolder, script);
    return launch();
  }
  McpProcess& launch() {
    McpProcessOptions options;
    options.binary = FakeRenderer::copyHelperBeside(appFolder);
    options.home = home.path();
    helper = std::make_unique<McpProcess>(options);
    helper->initialize();
    return *helper;
  }

  std::string call(const std::string& id, const std::string& tool, const json& arguments) {
    helper->send(McpProcess::toolCall(id, tool, arguments.dump()));
    return helper->readLine(60s).value_or("<no line>");
  }
  std::string status(const std::string& jobId) { return call("st", "audiobook_status", {{"job_id", jobId}}); }
  /// Polls the job until its status is `want` (the text after the id).
  bool statusBecomes(const std::string& jobId, const std::string& want) {
    const std::string line = resultLine("st", want);
    return waitUntil([&] { return status(jobId) == line; }, 60s);
  }

  TempDir home;
  const std::string book = home / "Novel.epub";
  const std::string appFolder = home / "app";
  const std::string output = home / "Downloads/Novel.m4b";
  std::unique_ptr<McpProcess> helper;
};

TEST_F(RendererFaultTest, AFloodOnStderrKeepsOnlyTheTailAndTheHelperAnswering) {
  // 100,000 lines of about 280 bytes (27 MB), every one a progress line,
  // after an early error that the last twenty lines no longer hold.
  const std::string padding(250, 'x');
  McpProcess& mcp = start("echo 'error: early failure' >&2\n"
                          "seq -f 'ch 1/2 50%% line %g " + padding + "' 1 100000 >&2\n"
                          "pause 2\n"
                          "exit 1\n");
  const long peakBefore = statusField(mcp.pid(), "VmHWM").value_or(-1);

  mcp.send(McpProcess::toolCall("book", "create_audiobook", json({{"file", book}}).dump()));
  // The input thread answers pings while the reader thread swallows the
  // flood; the create call's own reply comes between them.
  std::string created;
  Steady::duration slowest{};
  for (int n = 0; n < 20; ++n) {
    const std::string id = "p" + std::to_string(n);
    const auto sent = Steady::now();
    mcp.send(R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"ping"})");
    for (;;) {
      const auto line = mcp.readLine(30s);
      ASSERT_TRUE(line) << "no answer to ping " << id;
      if (*line == R"({"id":")" + id + R"(","jsonrpc":"2.0","result":{}})") break;
      created = *line;
    }
    slowest = std::max(slowest, Steady::now() - sent);
  }
  EXPECT_LT(slowest, 2s) << "a ping waited behind the renderer's output";

  if (created.empty()) created = mcp.readLine(30s).value_or("<no line>");
  const std::string id = jobId(created);
  ASSERT_EQ(created, resultLine("book", startedText(id, output)));
  EXPECT_TRUE(statusBecomes(id, "failed: Audiobook render failed (exit 1): ch 1/2 50% line 100000 " + padding));

  const long peakAfter = statusField(mcp.pid(), "VmHWM").value_or(-1);
  std::printf("helper peak memory: %ld KiB before the flood, %ld KiB after; slowest ping %lld ms\n", peakBefore,
              peakAfter, static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
  // Quarantined and shadow memory of the sanitizers would swamp the figure.
  if constexpr (sanitizer == Sanitizer::none) {
    EXPECT_LT(peakAfter - peakBefore, 16 * 1024) << "the flood was kept, not only its tail";
  }
}

TEST_F(RendererFaultTest, InvalidUTF8IsRepairedInTheFailureDetail) {
  struct Case {
    std::string printed;  // shell printf format for stderr
    std::string want;
    const char* why;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {R"(error: caf\303 \377\376 end\n)", "error: caf" + fffd + " " + fffd + fffd + " end",
       "a cut-off sequence and two bytes that never occur in UTF-8"},
      {R"(error: cut at the end \342\200)", "error: cut at the end " + fffd, "a last line without a line feed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    start("printf '" + c.printed + "' >&2\nexit 1\n");
    const std::string line = call("1", "create_audiobook", {{"file", book}});
    EXPECT_EQ(line, resultLine("1", "Audiobook render failed (exit 1): " + c.want, true));
    EXPECT_TRUE(isValidUTF8(line));
  }
}

TEST_F(RendererFaultTest, ARendererThatClosesStderrEarlyIsFollowedToItsEnd) {
  FakeRendererScript script;
  script.stderrChunks = FakeRendererScript::lines({"ch 1/2 50%"});
  script.closeStderrEarly = true;
  script.runFor = 4000ms;
  start(script);
  const std::string created = call("1", "create_audiobook", {{"file", book}});
  const std::string id = jobId(created);
  ASSERT_EQ(created, resultLine("1", startedText(id, output)));
  EXPECT_EQ(status(id), resultLine("st", "running: 25% (ch 1/2 50%). Output will be " + output + "."))
      << "its stream has ended, the renderer has not";
  EXPECT_TRUE(statusBecomes(id, "done: " + output));
}

TEST_F(RendererFaultTest, AGrandchildHoldingStderrDelaysOnlyTheEndOfTheJob) {
  // The renderer writes its file and exits at once; a grandchild keeps the
  // error stream open for a few seconds more.
  start("echo 'ch 1/1 100%' >&2\n"
        "sleep 6 </dev/null >/dev/null &\n"
        "echo $! > '" + (home / "grandchild.pid") + "'\n"
        "printf 'm4b' > \"$3\"\n"
        "exit 0\n");
  const std::string created = call("1", "create_audiobook", {{"file", book}});
  const std::string id = jobId(created);
  ASSERT_EQ(created, resultLine("1", startedText(id, output)));
  EXPECT_EQ(status(id), resultLine("st", "running: 100% (ch 1/1 100%). Output will be " + output + "."));
  // Other calls go on meanwhile.
  EXPECT_EQ(call("other", "audiobook_status", {{"job_id", "ab-0-0000"}}),
            resultLine("other", "No audiobook job 'ab-0-0000'. Jobs are only remembered while this helper is running.",
                       true));
  EXPECT_TRUE(statusBecomes(id, "done: " + output));
}

TEST_F(RendererFaultTest, AGrandchildHoldingStderrDoesNotHoldUpTheExit) {
  McpProcess& mcp = start("sleep 60 </dev/null >/dev/null &\n"
                          "echo $! > '" + (home / "grandchild.pid") + "'\n"
                          "exit 0\n");
  const std::string created = call("1", "create_audiobook", {{"file", book}});
  ASSERT_EQ(created, resultLine("1", startedText(jobId(created), output)));

  const auto closed = Steady::now();
  mcp.closeInput();
  EXPECT_EQ(mcp.wait(30s), 0);
  // The drain finds no call running; shutdown gives the job its 2 seconds.
  EXPECT_LT(Steady::now() - closed, 10s);
}

TEST_F(RendererFaultTest, ARendererEndedByASignalReportsTheSignalNumber) {
  struct Case {
    std::string body;
    std::string want;
    const char* why;
  };
  const Case cases[] = {
      {"kill -KILL $$\n", "Audiobook render failed (exit 9).", "killed before it printed anything"},
      {"echo 'error: out of memory' >&2\necho 'cleaning up' >&2\nkill -KILL $$\n",
       "Audiobook render failed (exit 9): error: out of memory", "the newest error line is the detail"},
      {"echo 'working' >&2\nkill -USR1 $$\n", "Audiobook render failed (exit 10): working",
       "any signal, with the newest line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    start(c.body);
    EXPECT_EQ(call("1", "create_audiobook", {{"file", book}}), resultLine("1", c.want, true));
  }
}

TEST_F(RendererFaultTest, AFinishedRenderLeavesNoDescriptorOrThreadBehind) {
  McpProcess& mcp = start("echo 'ch 1/1 100%' >&2\nprintf 'm4b' > \"$3\"\nexit 0\n");
  // Right after the handshake nothing but the input thread runs beside the
  // main thread, and the audiobook tools start nothing that lives for good.
  const std::optional<long> fds = openDescriptors(mcp.pid());
  const std::optional<long> threads = statusField(mcp.pid(), "Threads");
  ASSERT_TRUE(fds && threads);

  for (int n = 1; n <= 3; ++n) {
    const std::string id = std::to_string(n);
    const std::string created =
        call(id, "create_audiobook", {{"file", book}, {"output", output}, {"overwrite", true}});
    ASSERT_EQ(created, resultLine(id, "Audiobook job " + jobId(created) + " finished: " + output));
  }
  EXPECT_TRUE(waitUntil([&] { return statusField(mcp.pid(), "Threads") == threads; }))
      << statusField(mcp.pid(), "Threads").value_or(-1) << " threads, " << *threads << " before";
  EXPECT_TRUE(waitUntil([&] { return openDescriptors(mcp.pid()) == fds; }))
      << openDescriptors(mcp.pid()).value_or(-1) << " descriptors, " << *fds << " before:\n"
      << descriptorList(mcp.pid());
}

}  // namespace
}  // namespace kestrune::test
