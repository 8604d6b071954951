// The audiobook tools through a copy of the real binary that finds a fake
// Kestrune renderer beside itself: exact output lines, real child processes.
#include "FakeRenderer.hpp"
#include "FakeSpeechServer.hpp"
#include "McpProcess.hpp"
#include "ProcessFigures.hpp"
#include "TempDir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <vector>

namespace kestrune::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Builds the exact JSON-RPC line expected for a tools/call result: one text content item plus
// isError. dump writes the object's keys in sorted order, and the helper's output line is compared
// with it as a whole string.
std::string resultLine(const json& id, const std::string& text, bool isError = false) {
  json line = {{"jsonrpc", "2.0"},
               {"id", id},
               {"result", {{"content", json::array({{{"type", "text"}, {"text", text}}})}, {"isError", isError}}}};
  return line.dump();
}

// The reply when a job is still running as create_audiobook returns; it names the output path and
// the job id to poll with audiobook_status.
std::string startedText(const std::string& id, const std::string& output) {
  return "Audiobook job " + id + " started. Output will be " + output +
         ". It runs in the background and can take many minutes; call audiobook_status with job_id \"" + id +
         "\" to check progress.";
}

/// The job id inside a result line, or "".
std::string jobId(const std::string& line) {
  // The trailing space in the pattern ends the match right after the id's four hex digits. When a
  // line holds no id, the result is "", and the expected line built from it will not match.
  std::smatch match;
  static const std::regex pattern("Audiobook job (ab-[0-9]+-[0-9a-f]{4}) ");
  return std::regex_search(line, match, pattern) ? std::string(match[1]) : "";
}

/// A renderer script with the fields that `set` chooses.
FakeRendererScript script(const std::function<void(FakeRendererScript&)>& set) {
  FakeRendererScript chosen;
  set(chosen);
  return chosen;
}

// Runs the copied helper with the temporary folder as its home, so "~" in the arguments resolves
// inside the test folder.
McpProcessOptions helperOptions(const std::string& binary, const std::string& home) {
  McpProcessOptions options;
  options.binary = binary;
  options.home = home;
  return options;
}

// A missing file yields an empty vector, so an argv comparison fails instead of throwing.
std::vector<std::string> fileLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each test gets a fresh temporary home holding a book file and an empty app folder. The renderer
// is installed into that folder and the helper binary is copied beside it.
class AudiobookEndToEnd : public ::testing::Test {
 protected:
  AudiobookEndToEnd() {
    writeFile(book, "chapter one");
    // create_directory returns false if the folder already existed, which must not happen in a
    // fresh TempDir.
    EXPECT_TRUE(std::filesystem::create_directory(appFolder));
  }

  /// Installs the renderer and starts the helper copy beside it.
  McpProcess& start(FakeRendererScript script) {
    // These paths override anything the test set, so fileLines and rendererPid know where the
    // renderer writes its arguments and process id.
    script.argvFile = home / "argv.txt";
    script.pidFile = home / "renderer.pid";
    FakeRenderer::install(appFolder, script);
    return launch();
  }

  // Copies and starts the helper without installing a renderer; the missing-app test calls it
  // directly to leave the app folder empty.
  McpProcess& launch() {
    helper = std::make_unique<McpProcess>(
        helperOptions(FakeRenderer::copyHelperBeside(appFolder), home.path()));
    helper->initialize();
    return *helper;
  }

  // Sends one tools/call request and returns the very next output line, so a test using it must
  // expect nothing else, such as a notification, in between. A missing line becomes "<no line>",
  // so the comparison fails with a readable value.
  std::string call(const json& id, const std::string& tool, const json& arguments) {
    helper->send(json({{"jsonrpc", "2.0"},
                       {"id", id},
                       {"method", "tools/call"},
                       {"params", {{"name", tool}, {"arguments", arguments}}}})
                     .dump());
    return helper->readLine().value_or("<no line>");
  }

  std::string status(const std::string& id) { return call("st", "audiobook_status", {{"job_id", id}}); }

  // Polls until the renderer has written a positive process id, so a test knows the child has
  // started before it signals the helper; callers assert that the value is above zero.
  int rendererPid() {
    int pid = -1;
    waitUntil([&] { return (pid = FakeRenderer::readPid(home / "renderer.pid")) > 0; });
    return pid;
  }

  // Declared first, so it is built before the paths derived from it and destroyed after helper,
  // which stops the child before its folder goes.
  TempDir home;
  const std::string book = home / "Novel.epub";
  const std::string appFolder = home / "app";
  // The default output for the book: its name with .m4b, inside Downloads under home.
  const std::string output = home / "Downloads/Novel.m4b";
  std::unique_ptr<McpProcess> helper;
};

// The renderer finishes before the start wait ends, so the call answers "finished" directly. argv
// shows "~" expanded, and the dramatize flag passed as --dramatize after the book and the output.
TEST_F(AudiobookEndToEnd, ARenderThatFinishesWithinTheStartWait) {
  start(script([&](auto& s) {
    s.outputBytes = "m4b bytes";
    s.fdsFile = home / "fds.txt";
  }));
  const std::string line = call(1, "create_audiobook", {{"file", "~/Novel.epub"}, {"dramatize", true}});
  const std::string id = jobId(line);
  EXPECT_EQ(line, resultLine(1, "Audiobook job " + id + " finished: " + output));
  EXPECT_EQ(readFile(output), "m4b bytes");
  EXPECT_EQ(fileLines(home / "argv.txt"), (std::vector<std::string>{"--render-audiobook", book, output, "--dramatize"}));
  // Nothing of the helper leaks into the renderer: only its three streams.
  EXPECT_EQ(FakeRenderer::inheritedDescriptors(home / "fds.txt"), (std::vector<int>{0, 1, 2}));
  // status still knows the job after it ended and reports done with the output path.
  EXPECT_EQ(status(id), resultLine("st", "done: " + output));
}

// A renderer that exits with 1 before the call returns makes the call itself an error. The reason
// is the "error:" line, even though a later stderr line follows it.
TEST_F(AudiobookEndToEnd, ARenderThatFailsEarlyFailsTheCall) {
  start(script([](auto& s) {
    s.stderrChunks = FakeRendererScript::lines({"ch 1/3 10%", "error: unsupported file", "cleaning up"});
    s.writeOutput = false;
    s.exitStatus = 1;
  }));
  EXPECT_EQ(call(1, "create_audiobook", {{"file", book}}),
            resultLine(1, "Audiobook render failed (exit 1): error: unsupported file", true));
}

// The renderer holds back its progress line for four seconds, so the first status still shows 0%
// and "starting". Polling then sees the parsed progress, and cancelling turns the job into a
// cancelled failure.
TEST_F(AudiobookEndToEnd, StatusFollowsARunningRenderAndCancellationEndsIt) {
  start(script([](auto& s) {
    s.stderrChunks = FakeRendererScript::lines({"ch 3/12 50%"});
    s.delay = 4000ms;
    s.runFor = 60000ms;
  }));
  const std::string line = call(1, "create_audiobook", {{"file", book}});
  const std::string id = jobId(line);
  EXPECT_EQ(line, resultLine(1, startedText(id, output)));
  EXPECT_EQ(status(id), resultLine("st", "running: 0% (starting). Output will be " + output + "."));
  const std::string progressed = resultLine("st", "running: 20% (ch 3/12 50%). Output will be " + output + ".");
  EXPECT_TRUE(waitUntil([&] { return status(id) == progressed; }));

  EXPECT_EQ(call(2, "cancel_audiobook", {{"job_id", id}}), resultLine(2, "Cancelled audiobook job " + id + "."));
  const std::string cancelled = resultLine("st", "failed: The audiobook render was cancelled.");
  EXPECT_TRUE(waitUntil([&] { return status(id) == cancelled; }));
  // Cancelling a job that has already ended is not an error result; the reply quotes the state in
  // its display form.
  EXPECT_EQ(call(3, "cancel_audiobook", {{"job_id", id}}),
            resultLine(3, "Audiobook job " + id +
                              " is not running (failed(reason: \"The audiobook render was cancelled.\"))."));
  // An unknown id is an error result explaining that jobs last only as long as the helper.
  EXPECT_EQ(call(4, "audiobook_status", {{"job_id", "ab-9-0000"}}),
            resultLine(4, "No audiobook job 'ab-9-0000'. Jobs are only remembered while this helper is running.",
                       true));
}

// Every job runs for a minute, so each one keeps its output name. The second job's default skips
// Novel.m4b, which exists on disk, and Novel-1, which the first job writes, so it lands on
// Novel-2. Naming Novel-1 again while its job runs is refused.
TEST_F(AudiobookEndToEnd, DefaultOutputSkipsAFileThatExistsAndANameAJobWrites) {
  start(script([](auto& s) { s.runFor = 60000ms; }));
  ASSERT_TRUE(std::filesystem::create_directory(home / "Downloads"));
  writeFile(output, "an older book");
  const std::string next = home / "Downloads/Novel-1.m4b";
  const std::string first = call(1, "create_audiobook", {{"file", book}, {"output", "~/Downloads/Novel-1.m4b"}});
  EXPECT_EQ(first, resultLine(1, startedText(jobId(first), next)));
  const std::string second = call(2, "create_audiobook", {{"file", book}});
  EXPECT_EQ(second, resultLine(2, startedText(jobId(second), home / "Downloads/Novel-2.m4b")));
  EXPECT_EQ(call(3, "create_audiobook", {{"file", book}, {"output", next}}),
            resultLine(3, "Another audiobook job is already writing " + next + ".", true));
}

TEST_F(AudiobookEndToEnd, AMissingAppIsReportedWithItsPath) {
  // No renderer is installed, so the call fails and names the path inside the app folder where the
  // app was expected.
  launch();
  EXPECT_EQ(call(1, "create_audiobook", {{"file", book}}),
            resultLine(1, "Could not find the Kestrune app next to this helper (" + appFolder + "/Kestrune" +
                              "). Reinstall Kestrune.",
                       true));
}

// The profile list comes from the speech server. "Profile:narrator" must match "Narrator" even
// though the case differs in both the prefix and the name, and the second profile's voice is
// passed on as --voice.
TEST_F(AudiobookEndToEnd, AProfileNarratorIsResolvedThroughTheSpeechServer) {
  FakeSpeechServer server{home / ".local/share"};
  ScriptedReply profiles;
  profiles.body = R"({"profiles":[{"name":"Other","voice":"x"},{"name":"Narrator","voice":"en-anna"}]})";
  server.setDefault("GET", "/v1/profiles", profiles);
  start({});
  const std::string line = call(1, "create_audiobook", {{"file", book}, {"narrator", "Profile:narrator"}});
  EXPECT_EQ(line, resultLine(1, "Audiobook job " + jobId(line) + " finished: " + output));
  EXPECT_EQ(fileLines(home / "argv.txt"),
            (std::vector<std::string>{"--render-audiobook", book, output, "--voice", "en-anna"}));
}

// The expected values match (chapter − 1 + percent/100) / chapters × 100: ch 1/4 50% gives 12.5,
// ch 2/4 0% gives 25 and ch 4/4 0% gives 75. The second line would be 5, below the 12.5 already
// sent, so no notification is expected for it. A title before " | " becomes the message.
TEST_F(AudiobookEndToEnd, ProgressNotificationsCarryTheTokenAndComeBeforeTheResponse) {
  start(script([](auto& s) {
    s.stderrChunks = FakeRendererScript::lines({"ch 1/4 50%", "ch 1/4 20%", "Two | ch 2/4 0%", "ch 4/4 0%"});
  }));
  // A string token and a number token must each be echoed back unchanged.
  for (const json& token : {json("tok-1"), json(7)}) {
    SCOPED_TRACE(token.dump());
    // overwrite is set so the second round may write over the ~/p.m4b that the first round left.
    helper->send(json({{"jsonrpc", "2.0"},
                       {"id", "p"},
                       {"method", "tools/call"},
                       {"params",
                        {{"name", "create_audiobook"},
                         {"arguments", {{"file", book}, {"overwrite", true}, {"output", "~/p.m4b"}}},
                         {"_meta", {{"progressToken", token}}}}}})
                     .dump());
    std::vector<std::string> want;
    // Integral values go out without a fraction, as 25 and not 25.0.
    const std::pair<json, std::string> reports[] = {{12.5, "ch 1/4 50%"}, {25, "Two"}, {75, "ch 4/4 0%"}};
    for (const auto& [progress, message] : reports) {
      want.push_back(json({{"jsonrpc", "2.0"},
                           {"method", "notifications/progress"},
                           {"params", {{"progressToken", token}, {"progress", progress}, {"total", 100}, {"message", message}}}})
                         .dump());
    }
    std::vector<std::string> got;
    // Exactly three notifications must arrive, in order, before the response line is read.
    for (std::size_t i = 0; i < want.size(); ++i) got.push_back(helper->readLine().value_or("<no line>"));
    EXPECT_EQ(got, want);
    const std::string last = helper->readLine().value_or("<no line>");
    EXPECT_EQ(last, resultLine("p", "Audiobook job " + jobId(last) + " finished: " + home / "p.m4b"));
  }
}

// The renderer traps SIGTERM. Closing the helper's input must still end it, and the helper takes
// over 1.5 seconds to exit with 0, so it waited on the renderer instead of leaving it running.
TEST_F(AudiobookEndToEnd, EndOfInputStopsARendererThatIgnoresTerm) {
  McpProcess& process = start(script([](auto& s) {
    s.runFor = 60000ms;
    s.ignoreTerm = true;
  }));
  const std::string line = call(1, "create_audiobook", {{"file", book}});
  ASSERT_EQ(line, resultLine(1, startedText(jobId(line), output)));
  const int pid = rendererPid();
  ASSERT_GT(pid, 0);

  // This local start shadows the fixture's start method for the rest of the test.
  const auto start = Steady::now();
  process.closeInput();
  EXPECT_EQ(process.wait(), 0);
  EXPECT_GT(Steady::now() - start, 1500ms);
  EXPECT_TRUE(waitUntil([&] { return processEnded(pid); }));
}

// SIGTERM to the helper must end the helper with status 0 and also stop the renderer it started.
TEST_F(AudiobookEndToEnd, SigtermStopsRunningRenderers) {
  McpProcess& process = start(script([](auto& s) { s.runFor = 60000ms; }));
  const std::string line = call(1, "create_audiobook", {{"file", book}});
  ASSERT_EQ(line, resultLine(1, startedText(jobId(line), output)));
  const int pid = rendererPid();
  ASSERT_GT(pid, 0);

  process.signal(SIGTERM);
  EXPECT_EQ(process.wait(), 0);
  EXPECT_TRUE(waitUntil([&] { return processEnded(pid); }));
}

}  // namespace
}  // namespace kestrune::test
