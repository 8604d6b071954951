// The speech tools through the real kestrune-mcp binary: exact output lines
// on one side, what the fake speech server received on the other.
#include "FakeSpeechServer.hpp"
#include "McpProcess.hpp"
#include "TempDir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace kestrune::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

const std::string notRunning =
    "Kestrune is not running, or its Local speech server is off. Open Kestrune > Settings > General.";
const std::string tokenRejected =
    "Kestrune rejected the access token. Quit and reopen Kestrune, or switch the Local speech server off and on in "
    "Settings > General.";

// A 404 names the route's feature string rather than the tool; for list_profiles that is "voice
// profiles".
std::string needsUpdate(const std::string& feature) {
  return "This version of Kestrune does not support " + feature +
         " yet. Update Kestrune to the latest version, then try again.";
}

/// The exact line of a tool result.
std::string resultLine(const std::string& id, const std::string& text, bool isError = false) {
  // nlohmann's default object keeps keys sorted. The helper's line must therefore list id, jsonrpc
  // and result in that order, without spaces, for the string comparison to hold.
  json line = {{"jsonrpc", "2.0"},
               {"id", id},
               {"result", {{"content", json::array({{{"type", "text"}, {"text", text}}})}, {"isError", isError}}}};
  return line.dump();
}

// delay holds the reply back, which keeps a speak request in flight for the timing and
// cancellation tests.
ScriptedReply reply(int status, std::string body, std::chrono::milliseconds delay = 0ms) {
  ScriptedReply r;
  r.status = status;
  r.body = std::move(body);
  r.delay = delay;
  return r;
}

// binary defaults to the helper built with the tests; a wrapper script path can be passed in its
// place.
McpProcessOptions helperOptions(const std::string& home, const std::string& binary = KESTRUNE_MCP_BINARY) {
  McpProcessOptions options;
  options.binary = binary;
  options.home = home;
  return options;
}

// The body starts with RIFF and is padded with a repeating a..z pattern up to size bytes.
// wavBytes(100) is RIFF followed by 96 letters starting at 'e', because i starts at 4.
std::string wavBytes(std::size_t size) {
  std::string bytes = "RIFF";
  for (std::size_t i = bytes.size(); i < size; ++i) bytes += static_cast<char>('a' + i % 26);
  return bytes;
}

/// A port on 127.0.0.1 where nothing listens (bound once, then released).
int closedPort() {
  // Binding port 0 lets the kernel choose a free loopback port, which getsockname reads back;
  // after close, nothing listens there.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// home is built first, then the server writing under home/.local/share, then the helper started
// with that home. The helper therefore finds the discovery file at its default data-home path.
// SetUp runs the initialize exchange before each test.
class SpeechEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { helper.initialize(); }

  /// Sends one tools/call and returns the next output line.
  std::string call(const std::string& id, const std::string& tool, const json& arguments = json::object()) {
    helper.send(McpProcess::toolCall(id, tool, arguments.dump()));
    // A missing line becomes "<no line>", so the comparison fails with a readable value.
    return helper.readLine().value_or("<no line>");
  }

  /// A fresh request id.
  std::string next() { return std::to_string(++lastId); }

  // The server's log spans the whole test, so callers compare per-path counts as before/after
  // differences.
  std::vector<ReceivedRequest> requestsTo(const std::string& path) {
    std::vector<ReceivedRequest> found;
    for (auto& request : server.received())
      if (request.path == path) found.push_back(request);
    return found;
  }

  TempDir home;
  FakeSpeechServer server{home / ".local/share"};
  McpProcess helper{helperOptions(home.path())};
  int lastId = 0;
};

/// One tool as the failure table drives it.
struct ToolRoute {
  std::string tool;
  json arguments;
  std::string method;
  std::string path;
  std::string feature;
  std::string successBody;
  std::string successText;
  bool readsJSON;  // an unreadable 2xx body fails the call
};

const std::vector<ToolRoute>& toolRoutes() {
  // save_audio's successText is empty because its success line is the saved file's full path,
  // which the test builds from the temporary home.
  static const std::vector<ToolRoute> routes = {
      // With wait, so that success does not depend on the 1.5-second start wait.
      {"speak", {{"text", "Hello"}, {"wait", true}}, "POST", "/v1/speak", "speak", R"({"completed":true})", "Spoken.", true},
      {"stop_speaking", json::object(), "POST", "/v1/stop", "stop_speaking", "", "Stopped.", false},
      {"read_in_reader", {{"text", "Hello"}}, "POST", "/v1/read", "read_in_reader", "",
       "Reading started in the Kestrune Reader.", false},
      {"queue_speech", {{"text", "Hello"}}, "POST", "/v1/queue", "queue_speech", R"({"position":2})",
       "Queued at position 2.", true},
      {"list_profiles", json::object(), "GET", "/v1/profiles", "voice profiles",
       R"({"profiles":[{"name":"n","voice":"v"}]})", "n: voice v", true},
      {"list_voices", json::object(), "GET", "/v1/voices", "list_voices", R"({"voices":[{"id":"v"}]})",
       "v: v (?, ?)", true},
      {"save_audio", {{"text", "Hello"}, {"path", "~/out.wav"}, {"overwrite", true}}, "POST", "/v1/audio/speech",
       "save_audio", wavBytes(100), "", false},
  };
  return routes;
}

TEST_F(SpeechEndToEnd, EveryToolMapsEveryServerAnswerToItsMessage) {
  struct Failure {
    std::vector<ScriptedReply> replies;
    std::function<std::string(const ToolRoute&)> want;
    std::size_t requests;
    const char* why;
  };
  // Each failure lists the replies to queue in order and how many requests the helper should send.
  // Only 401 expects two, because the second 401 ends the single retry.
  const std::vector<Failure> failures = {
      {{reply(401, R"({"error":"unauthorized"})"), reply(401, "")}, [](auto&) { return tokenRejected; }, 2,
       "401 twice"},
      {{reply(400, R"({"error":"no such voice","message":"other"})")},
       [](auto&) { return "Kestrune refused the request: no such voice."; }, 1, "400 with a string error"},
      {{reply(400, R"({"error":{"message":"text is empty"}})")},
       [](auto&) { return "Kestrune refused the request: text is empty."; }, 1, "400 with an error object"},
      {{reply(400, R"({"message":"speed too high"})")},
       [](auto&) { return "Kestrune refused the request: speed too high."; }, 1, "400 with a message"},
      {{reply(400, "")}, [](auto&) { return "Kestrune refused the request: bad request."; }, 1, "400 empty"},
      {{reply(400, "  plain words\n")}, [](auto&) { return "Kestrune refused the request: plain words."; }, 1,
       "400 plain text"},
      {{reply(404, R"({"error":"not found"})")}, [](const ToolRoute& r) { return needsUpdate(r.feature); }, 1,
       "404 names the feature"},
      {{reply(500, "  internal failure\n")}, [](auto&) { return "Kestrune returned HTTP 500: internal failure."; }, 1,
       "500 with plain text"},
  };

  for (const auto& route : toolRoutes()) {
    SCOPED_TRACE(route.tool);
    const std::string success = route.tool == "save_audio" ? home / "out.wav" : route.successText;

    // Success, also after one 401 that makes the helper read the file again.
    server.enqueue(route.method, route.path, reply(200, route.successBody));
    std::string id = next();
    EXPECT_EQ(call(id, route.tool, route.arguments), resultLine(id, success));
    auto before = requestsTo(route.path).size();
    // A 401 and then a 200: the helper re-reads the file, retries once and succeeds, so this path
    // sees two more requests.
    server.enqueue(route.method, route.path, reply(401, ""));
    server.enqueue(route.method, route.path, reply(200, route.successBody));
    id = next();
    EXPECT_EQ(call(id, route.tool, route.arguments), resultLine(id, success));
    EXPECT_EQ(requestsTo(route.path).size(), before + 2);

    for (const auto& failure : failures) {
      SCOPED_TRACE(failure.why);
      before = requestsTo(route.path).size();
      for (const auto& r : failure.replies) server.enqueue(route.method, route.path, r);
      id = next();
      EXPECT_EQ(call(id, route.tool, route.arguments), resultLine(id, failure.want(route), true));
      EXPECT_EQ(requestsTo(route.path).size(), before + failure.requests);
    }

    server.enqueue(route.method, route.path, reply(200, "not json"));
    // A 200 whose body is not JSON fails the tools that parse JSON, and fails save_audio because
    // the body is not WAV. It is still a success for stop_speaking and read_in_reader, which
    // ignore the body. isError is set exactly when the text differs from the success text.
    std::string unreadable = route.readsJSON                 ? "Kestrune returned an unreadable response."
                             : route.tool == "save_audio" ? "Kestrune did not return WAV audio."
                                                           : success;
    id = next();
    EXPECT_EQ(call(id, route.tool, route.arguments), resultLine(id, unreadable, unreadable != success));
  }
}

TEST_F(SpeechEndToEnd, EveryToolSaysTheAppIsNotRunningWhenItCannotBeReached) {
  const auto received = server.received().size();
  ::unlink(server.discoveryPath().c_str());
  for (const auto& route : toolRoutes()) {
    SCOPED_TRACE(route.tool + " without a discovery file");
    const std::string id = next();
    EXPECT_EQ(call(id, route.tool, route.arguments), resultLine(id, notRunning, true));
  }
  server.writeDiscovery(closedPort(), server.token());
  for (const auto& route : toolRoutes()) {
    SCOPED_TRACE(route.tool + " with nothing listening");
    const std::string id = next();
    EXPECT_EQ(call(id, route.tool, route.arguments), resultLine(id, notRunning, true));
  }
  EXPECT_EQ(server.received().size(), received);
}

TEST_F(SpeechEndToEnd, RequestsCarryExactlyTheSpecifiedHeadersAndBodies) {
  for (const auto& route : toolRoutes()) server.setDefault(route.method, route.path, reply(200, route.successBody));
  // Traced from the speak case: with both profile and voice given, voice becomes "profile:" plus
  // the profile name and the explicit voice is not sent. read_in_reader trims the voice but sends
  // the text untrimmed.
  struct Case {
    std::string tool;
    json arguments;
    std::string path;
    std::optional<json> body;
  } cases[] = {
      {"speak", {{"text", " Hi "}, {"profile", "news"}, {"voice", "v"}, {"speed", 1.5}}, "/v1/speak",
       json{{"input", " Hi "}, {"voice", "profile:news"}, {"speed", 1.5}}},
      {"read_in_reader", {{"text", "Read"}, {"voice", " v2 "}}, "/v1/read", json{{"input", "Read"}, {"voice", "v2"}}},
      {"queue_speech", {{"text", "Q"}}, "/v1/queue", json{{"input", "Q"}}},
      {"save_audio", {{"text", "S"}, {"speed", 0.5}, {"path", "~/s.wav"}}, "/v1/audio/speech",
       json{{"input", "S"}, {"speed", 0.5}, {"response_format", "wav"}}},
      {"stop_speaking", json::object(), "/v1/stop", std::nullopt},
      {"list_profiles", json::object(), "/v1/profiles", std::nullopt},
      {"list_voices", {{"filter", "x"}}, "/v1/voices", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    call(next(), c.tool, c.arguments);
    auto sent = requestsTo(c.path);
    ASSERT_EQ(sent.size(), 1u);
    auto headers = sent[0].headers;
    EXPECT_EQ(headers["authorization"], "Bearer " + server.token());
    EXPECT_EQ(headers["accept"], "application/json");
    if (c.body) {
      EXPECT_EQ(headers["content-type"], "application/json");
      EXPECT_EQ(json::parse(sent[0].body), *c.body);
      // Re-dumping the parsed body gives the same bytes only if it was sent compact with keys in
      // sorted order.
      EXPECT_EQ(sent[0].body, json::parse(sent[0].body).dump()) << "not compact";
    } else {
      EXPECT_EQ(headers.count("content-type"), 0u);
      EXPECT_EQ(sent[0].body, "");
    }
    // Anything else is the transport's own framing.
    const std::set<std::string> framing = {"accept", "authorization", "content-type", "host", "content-length",
                                           "user-agent"};
    for (const auto& [name, value] : headers) EXPECT_TRUE(framing.count(name)) << name << ": " << value;
  }
}

TEST_F(SpeechEndToEnd, SpeakAnswersEarlyUnlessAskedToWait) {
  // The reply is held for 5 s. Without wait, "Speaking started." must come while the request is
  // still open: after 1 s but before 4 s.
  server.enqueue("POST", "/v1/speak", reply(200, R"({"completed":true})", 5000ms));
  auto start = Steady::now();
  EXPECT_EQ(call("1", "speak", {{"text", "long"}}), resultLine("1", "Speaking started."));
  EXPECT_LT(Steady::now() - start, 4000ms);
  EXPECT_GT(Steady::now() - start, 1000ms);

  // With wait, the 2.5 s delay is waited out, and completed:false becomes the interrupted message.
  server.enqueue("POST", "/v1/speak", reply(200, R"({"completed":false})", 2500ms));
  start = Steady::now();
  EXPECT_EQ(call("2", "speak", {{"text", "short"}, {"wait", true}}),
            resultLine("2", "Playback was interrupted before it finished."));
  EXPECT_GT(Steady::now() - start, 2000ms);
}

TEST_F(SpeechEndToEnd, SpeakFailingAfterItStartedIsOnlyLogged) {
  // The 400 arrives 2.5 s later, after the early answer has been written. The failure can
  // therefore only go to stderr, in exactly this format.
  server.enqueue("POST", "/v1/speak", reply(400, R"({"error":"device busy"})", 2500ms));
  EXPECT_EQ(call("1", "speak", {{"text", "hello"}}), resultLine("1", "Speaking started."));
  EXPECT_TRUE(waitUntil([&] {
    return helper.stderrText().find("kestrune-mcp: speak failed: Kestrune refused the request: device busy.\n") !=
           std::string::npos;
  }));
}

TEST_F(SpeechEndToEnd, SpeechCallsRunOneAfterAnotherWhileStopIsAnsweredAtOnce) {
  std::mutex lock;
  std::vector<Steady::time_point> arrivals;
  server.setHandler("POST", "/v1/speak", [&](const ReceivedRequest&) {
    std::lock_guard guard(lock);
    arrivals.push_back(Steady::now());
    return reply(200, R"({"completed":true})", 2000ms);
  });
  server.setDefault("POST", "/v1/stop", reply(200, ""));

  // Both speaks are sent before any reply. The second reaches the server only after the first's 2
  // s reply, at least 1.9 s later, while stop_speaking does not wait behind them and is answered
  // first.
  helper.send(McpProcess::toolCall("a", "speak", json({{"text", "one"}, {"wait", true}}).dump()));
  helper.send(McpProcess::toolCall("b", "speak", json({{"text", "two"}, {"wait", true}}).dump()));
  // Waiting for the first speak request ensures it is in flight before stop is sent.
  ASSERT_TRUE(server.waitForRequests(1));
  helper.send(McpProcess::toolCall("c", "stop_speaking"));
  EXPECT_EQ(helper.readLine(), resultLine("c", "Stopped."));
  EXPECT_EQ(helper.readLine(), resultLine("a", "Spoken."));
  EXPECT_EQ(helper.readLine(), resultLine("b", "Spoken."));

  std::lock_guard guard(lock);
  ASSERT_EQ(arrivals.size(), 2u);
  EXPECT_GE(arrivals[1] - arrivals[0], 1900ms);
}

TEST_F(SpeechEndToEnd, ACancelledSpeakGetsNoResponseAndStopsTheSpeech) {
  server.enqueue("POST", "/v1/speak", reply(200, R"({"completed":false})", 2000ms));
  server.setDefault("POST", "/v1/stop", reply(200, ""));
  server.setDefault("POST", "/v1/queue", reply(200, R"({"position":1})"));

  helper.send(McpProcess::toolCall("s", "speak", json({{"text", "one"}, {"wait", true}}).dump()));
  ASSERT_TRUE(server.waitForRequests(1));
  // A cancellation for id s. The helper answers it by sending /v1/stop, which is the second
  // request awaited below, and writes no result line for s.
  helper.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"s"}})");
  ASSERT_TRUE(server.waitForRequests(2));
  // queue_speech runs only once speak has ended, on the same queue: its
  // answer is the next line, so speak wrote none.
  helper.send(McpProcess::toolCall("q", "queue_speech", json({{"text", "two"}}).dump()));
  EXPECT_EQ(helper.readLine(), resultLine("q", "Queued at position 1."));
  EXPECT_EQ(requestsTo("/v1/stop").size(), 1u);
}

TEST_F(SpeechEndToEnd, SaveAudioWritesTheExactBytesAndNeverReplacesUnasked) {
  const std::string audio = wavBytes(70000);
  server.setDefault("POST", "/v1/audio/speech", reply(200, audio));
  const std::string target = home / "clips/hello.wav";

  EXPECT_EQ(call("1", "save_audio", {{"text", "Hi"}, {"path", "~/clips/hello.wav"}}), resultLine("1", target));
  EXPECT_EQ(readFile(target), audio);
  // An existing file without overwrite is refused before any request is made; the server still has
  // only the first one.
  EXPECT_EQ(call("2", "save_audio", {{"text", "Hi"}, {"path", target}}),
            resultLine("2", target + " already exists. Pass overwrite: true to replace it, or choose another path.",
                       true));
  EXPECT_EQ(server.received().size(), 1u);

  server.enqueue("POST", "/v1/audio/speech", reply(200, "RIFF"));
  // A rejected replacement must leave the earlier file's bytes unchanged and no stray file in
  // clips.
  EXPECT_EQ(call("3", "save_audio", {{"text", "Hi"}, {"path", target}, {"overwrite", true}}),
            resultLine("3", "Kestrune did not return WAV audio.", true));
  EXPECT_EQ(readFile(target), audio);
  EXPECT_EQ(folderEntries(home / "clips"), std::vector<std::string>{"hello.wav"});
}

TEST_F(SpeechEndToEnd, AFailedWriteLeavesNoTemporaryFile) {
  // A helper that may write at most 512 bytes per file and does not die of
  // SIGXFSZ: its write fails with EFBIG half-way through.
  const std::string wrapper = home / "limited-helper";
  // ulimit -f 1 caps files at one 512-byte block, and exec runs the real helper under that limit.
  // The 100000-byte reply therefore overruns it part-way.
  writeFile(wrapper, std::string("#!/bin/sh\ntrap '' XFSZ\nulimit -f 1\nexec '") + KESTRUNE_MCP_BINARY + "' \"$@\"\n",
            0755);
  McpProcess limited{helperOptions(home.path(), wrapper)};
  limited.initialize();
  server.setDefault("POST", "/v1/audio/speech", reply(200, wavBytes(100000)));
  ASSERT_TRUE(std::filesystem::create_directory(home / "out"));

  limited.send(McpProcess::toolCall("1", "save_audio", json({{"text", "Hi"}, {"path", "~/out/big.wav"}}).dump()));
  EXPECT_EQ(limited.readLine(), resultLine("1", "Could not write " + home / "out/big.wav" + ": File too large", true));
  // The folder must be empty: neither the partial target nor a temporary file may remain after the
  // failed write.
  EXPECT_TRUE(folderEntries(home / "out").empty());
}

}  // namespace
}  // namespace kestrune::test
