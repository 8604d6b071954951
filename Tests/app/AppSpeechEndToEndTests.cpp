// The real Kestrune server driven by the real kestrune-mcp through pipes,
// with SDL's disk audio driver recording what plays.
#include "AudioChecks.hpp"
#include "McpProcess.hpp"
#include "TempDir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <map>
#include <sstream>

namespace kestrune::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Long enough to keep playing for several seconds, so a stop or further queued calls arrive while
// it is still heard.
const std::string longText =
    "This is a long text that goes on for a while. It has many sentences, so that it plays for some seconds. "
    "Every sentence adds a little more to hear. The listener may stop it at any time. Nobody minds.";

// isError starts as true, so a reply that could not be read counts as a failed call.
struct ToolResult {
  std::string text;
  bool isError = true;
};

// Parses without throwing: a line that is not JSON, or a reply with no "result" (an error reply),
// becomes an error result that quotes the line, so a failed expectation shows what actually
// arrived. A result is assumed to carry content[0].text and isError.
ToolResult resultOf(const std::string& line) {
  const json reply = json::parse(line, nullptr, false);
  if (reply.is_discarded() || !reply.contains("result")) return {"<not a result: " + line + ">", true};
  return {reply["result"]["content"][0]["text"].get<std::string>(), reply["result"]["isError"].get<bool>()};
}

// Each test gets its own server in a fresh temporary home, with SDL's disk driver writing what
// plays into audioFile; the helper, built on the same home, talks to that server.
class AppSpeechEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    McpProcessOptions options;
    options.binary = KESTRUNE_APP_BINARY;
    options.home = home.path();
    options.environment = {{"SDL_AUDIODRIVER", "disk"}, {"SDL_DISKAUDIOFILE", audioFile}};
    app = std::make_unique<McpProcess>(options);
    // The discovery file appearing is what marks the server as ready; the helper is initialized
    // only after it exists, up to a minute later.
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(discoveryFile); }, 60s)) << app->stderrText();
    helper.initialize();
  }

  /// Ends the server as a user would and checks that it leaves cleanly.
  void TearDown() override {
    // A test that has already stopped the server resets app, so there is nothing left to end here.
    if (!app) return;
    app->signal(SIGTERM);
    // A clean end is exit status 0 within a minute and the discovery file removed.
    EXPECT_EQ(app->wait(60s), 0) << app->stderrText();
    EXPECT_FALSE(std::filesystem::exists(discoveryFile));
  }

  // Sends one tool call and takes the next line as its reply, so only one call may be outstanding;
  // no line within 120 s becomes "<no line>", which resultOf turns into an error result.
  ToolResult call(const std::string& id, const std::string& tool, const json& arguments = json::object()) {
    helper.send(McpProcess::toolCall(id, tool, arguments.dump()));
    return resultOf(helper.readLine(120s).value_or("<no line>"));
  }

  // Both re-read the discovery file on each call rather than keeping a copy.
  std::string token() { return json::parse(readFile(discoveryFile))["token"].get<std::string>(); }
  int port() { return json::parse(readFile(discoveryFile))["port"].get<int>(); }

  bool playbackBegan() {
    // Polls the recording until any sample passes audibleSpan's floor of 64, for up to a minute.
    return waitUntil([&] { return audibleSpan(samplesOf(readFile(audioFile))).has_value(); }, 60s);
  }

  /// The recording once it has grown `seconds` past its current size (the
  /// driver writes at playback pace, so what played before is on disk).
  std::vector<std::int16_t> recordingSettled(double seconds = 0.5) {
    // Bytes to wait for: seconds × 22,050 samples × 2 bytes per 16-bit sample; the default 0.5 s
    // adds 22,050 bytes to the current size.
    const std::size_t target = readFile(audioFile).size() + static_cast<std::size_t>(seconds * appSampleRate * 2);
    EXPECT_TRUE(waitUntil([&] { return readFile(audioFile).size() >= target; }, 60s));
    return samplesOf(readFile(audioFile));
  }

  /// Samples of a WAV saved through save_audio.
  std::vector<std::int16_t> saved(const std::string& name, const json& arguments) {
    json withPath = arguments;
    // The file goes into the test's home, so it is removed with it.
    withPath["path"] = home / name;
    const ToolResult result = call("save-" + name, "save_audio", withPath);
    EXPECT_FALSE(result.isError) << result.text;
    // save_audio's reply text is exactly the path it wrote.
    EXPECT_EQ(result.text, home / name);
    const std::string bytes = readFile(home / name);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    // Skips a 44-byte header, so a WAV with further chunks before its data would be misread.
    return samplesOf(bytes, 44);
  }

  // Declared before the members built from it: members are initialized in declaration order, so
  // audioFile, discoveryFile and helper need home above them.
  TempDir home;
  const std::string audioFile = home / "audio.raw";
  const std::string discoveryFile = home / ".local/share/Kestrune/speech-server.json";
  std::unique_ptr<McpProcess> app;
  McpProcess helper{McpProcessOptions{KESTRUNE_MCP_BINARY, home.path()}};
};

TEST_F(AppSpeechEndToEnd, ListVoicesShowsTheRealEnginesAndTheDefault) {
  // Checks one line from each engine, each ending in a newline, and the default voice as the very
  // last line.
  const ToolResult all = call("1", "list_voices");
  ASSERT_FALSE(all.isError) << all.text;
  EXPECT_NE(all.text.find("flite:slt: US English, female (slt) (flite, en-US)\n"), std::string::npos) << all.text;
  EXPECT_NE(all.text.find("espeak:gmw/en-US: English (America) (espeak-ng, en-US)\n"), std::string::npos);
  EXPECT_TRUE(all.text.ends_with("\nDefault voice: flite:slt")) << all.text;

  // The filter is written in capitals; every line that comes back must still be a flite voice or
  // the default line, so the match ignores case.
  const ToolResult filtered = call("2", "list_voices", {{"filter", "FLITE"}});
  std::istringstream lines(filtered.text);
  std::string line;
  while (std::getline(lines, line)) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(line.starts_with("flite:") || line == "Default voice: flite:slt");
  }
}

TEST_F(AppSpeechEndToEnd, SaveAudioWritesAWavWhoseLengthFollowsTheText) {
  const std::string once = "Twinkle, twinkle, little star, how I wonder what you are.";
  const auto one = saved("one.wav", {{"text", once}});
  const auto three = saved("three.wav", {{"text", once + " " + once + " " + once}});
  // Sample count over 22,050 per second; one sentence must take 2 to 8 s.
  const double seconds = static_cast<double>(one.size()) / appSampleRate;
  EXPECT_GT(seconds, 2.0);
  EXPECT_LT(seconds, 8.0);
  // Three times the text should run about three times as long (±0.5), half speed about twice as
  // long (±0.3).
  EXPECT_NEAR(static_cast<double>(three.size()) / static_cast<double>(one.size()), 3.0, 0.5);
  const auto slow = saved("slow.wav", {{"text", once}, {"speed", 0.5}});
  EXPECT_NEAR(static_cast<double>(slow.size()) / static_cast<double>(one.size()), 2.0, 0.3);
}

TEST_F(AppSpeechEndToEnd, SpeakWithWaitReportsSpokenAfterPlayingAllOfIt) {
  // espeak-ng speaks the same text the same way every time; flite's voices
  // draw random noise, which moves where faint sounds cross the floor.
  const std::string text = "Hello from the speech server. This is what you hear.";
  const std::string voice = "espeak:gmw/en-US";
  // The saved file is the reference for how much audio the same text and voice make.
  const auto expected = saved("expected.wav", {{"text", text}, {"voice", voice}});
  // With wait set, the reply comes only after playback ends.
  const ToolResult spoken = call("1", "speak", {{"text", text}, {"voice", voice}, {"wait", true}});
  EXPECT_EQ(spoken.text, "Spoken.");
  EXPECT_FALSE(spoken.isError);
  // Nothing cut, not even one device period (46 ms); a busy machine may
  // leave a gap between two sentences, never less audio.
  const double played = audibleSeconds(recordingSettled());
  // The recording may hold up to one second more audible time than the reference, never more than
  // 20 ms less.
  EXPECT_GE(played, audibleSeconds(expected) - 0.02);
  EXPECT_LE(played, audibleSeconds(expected) + 1.0);
}

TEST_F(AppSpeechEndToEnd, StopSpeakingInterruptsASpeakThatWaits) {
  // Sent without waiting for its reply: the speak call stays open while stop_speaking is sent.
  helper.send(McpProcess::toolCall("speak", "speak", json{{"text", longText}, {"wait", true}}.dump()));
  ASSERT_TRUE(playbackBegan());
  helper.send(McpProcess::toolCall("stop", "stop_speaking"));
  std::map<std::string, ToolResult> results;
  // Two replies are outstanding and may come in either order, so each is filed under its JSON-RPC
  // id.
  for (int i = 0; i < 2; ++i) {
    const auto line = helper.readLine(60s);
    ASSERT_TRUE(line.has_value());
    results[json::parse(*line)["id"].get<std::string>()] = resultOf(*line);
  }
  EXPECT_EQ(results["stop"].text, "Stopped.");
  EXPECT_EQ(results["speak"].text, "Playback was interrupted before it finished.");
}

TEST_F(AppSpeechEndToEnd, QueueSpeechReportsIncreasingPositions) {
  // Three long texts queued back to back must report positions 1, 2 and 3.
  for (int position : {1, 2, 3}) {
    SCOPED_TRACE(position);
    EXPECT_EQ(call(std::to_string(position), "queue_speech", {{"text", longText}}).text,
              "Queued at position " + std::to_string(position) + ".");
  }
  EXPECT_EQ(call("stop", "stop_speaking").text, "Stopped.");
  // After stop_speaking the queue is empty again, so the next text is first.
  EXPECT_EQ(call("again", "queue_speech", {{"text", "Hello."}}).text, "Queued at position 1.");
}

TEST_F(AppSpeechEndToEnd, AProfileUsedOnceIsListed) {
  EXPECT_EQ(call("1", "list_profiles").text,
            "No profiles yet. Any profile name you speak with is created automatically and shows in Kestrune as "
            "unassigned.");
  // Using a profile name in a save creates the profile.
  saved("narrated.wav", {{"text", "Once upon a time."}, {"profile", "Narrator"}});
  const ToolResult listed = call("2", "list_profiles");
  // The last-used time is checked only by its start ("20") and a trailing "Z", not by its value.
  EXPECT_TRUE(listed.text.starts_with("Narrator: unassigned (uses the default voice), last used 20")) << listed.text;
  EXPECT_TRUE(listed.text.ends_with("Z")) << listed.text;
}

TEST_F(AppSpeechEndToEnd, TheTokenIsNeverPrintedAndTheServerListensOnLoopbackOnly) {
  const std::string secret = token();
  // The token in the discovery file is 32 characters long.
  EXPECT_EQ(secret.size(), 32u);
  // Both calls go through the helper with the token before the server's output is searched for it.
  call("1", "speak", {{"text", "Hi."}, {"wait", true}});
  call("2", "list_voices");

  // Every listening socket on the server's port, IPv4 and IPv6, is 127.0.0.1.
  char portHex[8];
  // /proc/net/tcp shows each local port as four uppercase hex digits; for example, port 8080
  // becomes "1F90".
  std::snprintf(portHex, sizeof portHex, "%04X", port());
  int listening = 0;
  // Both IPv4 and IPv6 tables are read.
  for (const std::string table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream rows(readFile(table));
    std::string row;
    // The first line of each table is its header.
    std::getline(rows, row);  // header
    while (std::getline(rows, row)) {
      std::istringstream fields(row);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      // "0A" is the kernel's listening state; rows for other ports or other states are skipped.
      if (state != "0A" || !local.ends_with(std::string(":") + portHex)) continue;
      SCOPED_TRACE(table + ": " + row);
      ++listening;
      EXPECT_EQ(local, std::string("0100007F:") + portHex);
    }
  }
  // At least one row must have matched, or the checks above ran on nothing.
  EXPECT_GT(listening, 0) << "the listener was found";

  // The server is stopped first, so all of its output is complete before it is searched for the
  // token.
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(60s), 0);
  const auto out = app->readAll(5s);
  for (const std::string& line : out) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  EXPECT_EQ(app->stderrText().find(secret), std::string::npos) << app->stderrText();
  EXPECT_FALSE(std::filesystem::exists(discoveryFile));
  // Resetting app tells TearDown the server is already gone, so it sends no second signal.
  app.reset();
}

}  // namespace
}  // namespace kestrune::test
