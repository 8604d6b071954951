// ToolRunner over a real SpeechClient and a fake speech server on 127.0.0.1,
// and over real renderer children (shell scripts).
#include "FakeRenderer.hpp"
#include "FakeSpeechServer.hpp"
#include "TempDir.hpp"

#include "LoopbackTransport.hpp"
#include "KestruneCommon/Files.hpp"
#include "SavePath.hpp"
#include "ToolRunner.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kestrune::test {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

/// "ok: <text>" or "error: <message>", so outcomes compare as one string.
std::string outcome(const Expected<std::string>& result) {
  // Folding both branches into one string lets a single EXPECT_EQ check the kind of outcome and
  // its text together, and a failure prints the whole message.
  return result ? "ok: " + *result : "error: " + result.error().message;
}

// The time is built from local broken-down fields through mktime, so the resulting time point
// shows the same wall-clock fields in whatever zone the test runs. The save-path and audiobook
// tests predict default file names from it.
std::chrono::system_clock::time_point fixedTime() {
  // 2025-03-14 09:30:05 local time.
  std::tm local{};
  // tm_year counts years since 1900 and tm_mon counts months from zero, hence the subtraction and
  // the zero-based month index.
  local.tm_year = 2025 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 14;
  local.tm_hour = 9;
  local.tm_min = 30;
  local.tm_sec = 5;
  // A value of -1 lets mktime decide whether daylight saving applies. A fixed 0 could shift the
  // result by an hour in zones that observe it, and the expected file names would no longer match.
  local.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

// With a zero delay the fake server answers at once. A nonzero delay holds the reply open, which
// the start-wait and cancellation tests use to keep a call in flight.
ScriptedReply reply(int status, std::string body, std::chrono::milliseconds delay = 0ms) {
  ScriptedReply r;
  r.status = status;
  r.body = std::move(body);
  r.delay = delay;
  return r;
}

/// A WAV file as the server would send it: "RIFF" and more than a header.
std::string wavBytes(std::size_t size = 64) {
  std::string bytes = "RIFF";
  // Filler bytes come from i * 7 narrowed to char, so the content is not uniform. A byte-for-byte
  // comparison of the saved file then catches truncation or reordering. The default of 64 bytes is
  // more than the 44-byte "exactly a header" body that save_audio rejects.
  for (std::size_t i = bytes.size(); i < size; ++i) bytes += static_cast<char>(i * 7);
  return bytes;
}

/// A renderer script with the fields that `set` chooses.
FakeRendererScript script(const std::function<void(FakeRendererScript&)>& set) {
  // Starts from a default-constructed script, so each case names only the fields it changes.
  FakeRendererScript chosen;
  set(chosen);
  return chosen;
}

/// A transport whose every send is decided by a function; for failures a
/// real server cannot produce quickly (time-outs) or at all (exceptions).
class ScriptedTransport final : public HTTPTransport {
 public:
  using Send = std::function<Expected<HTTPResponse, TransportError>(const HTTPRequest&)>;
  explicit ScriptedTransport(Send send) : send_(std::move(send)) {}
  // Each send simply calls the stored function, which may return a response, return a
  // TransportError or throw. The tests rely on the last two for failures a real server cannot
  // produce.
  Expected<HTTPResponse, TransportError> send(const HTTPRequest& request) const override { return send_(request); }

 private:
  Send send_;
};

// Members are initialised in declaration order. Home comes first, then the server storing its data
// under home, the client reading that server's discovery file, the app path, and last the runner,
// which needs both the client and the app path. Moving `runner` above them would build it from
// uninitialised members.
class ToolRunnerTest : public ::testing::Test {
 protected:
  // Injects fixedTime as the clock and startWait as the time a call without `wait` blocks before
  // answering. Tests that need short or long start waits replace `runner` with a new call to this.
  std::unique_ptr<ToolRunner> makeRunner(std::chrono::milliseconds startWait = 1500ms) {
    return std::make_unique<ToolRunner>(client, app, std::make_shared<SystemProcessRunner>(), home.path(),
                                        [] { return fixedTime(); }, startWait);
  }

  Expected<std::string> run(const std::string& tool, const json& arguments,
                            std::shared_ptr<RequestContext> context = std::make_shared<RequestContext>()) {
    // Passes a copy of the arguments, a null progress reporter, and a fresh RequestContext unless
    // the test supplies one (for example an already cancelled one).
    return runner->call(tool, json(arguments), nullptr, context);
  }

  // Filters everything the fake server recorded by path. Tests compare counts before and after a
  // call to prove that exactly one request, or none, went out.
  std::vector<ReceivedRequest> requestsTo(const std::string& path) {
    std::vector<ReceivedRequest> found;
    for (auto& request : server.received())
      if (request.path == path) found.push_back(request);
    return found;
  }

  TempDir home;
  // Keeping the server's data under home puts its discovery file inside the temporary directory,
  // so the stop test can delete it.
  FakeSpeechServer server{home / ".local/share"};
  std::shared_ptr<SpeechClient> client =
      std::make_shared<SpeechClient>(server.discoveryPath(), std::make_unique<LoopbackTransport>());
  // None of the fixture's own steps create this path. This is why the audiobook argument checks
  // end in the "Could not find the Kestrune app" error until a renderer is installed.
  std::string app = home / "app/Kestrune";
  // Declared last so it is built from the client and app path above.
  std::unique_ptr<ToolRunner> runner = makeRunner();
};

// ---------------------------------------------------------------- routing

TEST_F(ToolRunnerTest, RoutesOnlyExactNamesAndTurnsEveryFailureIntoAToolError) {
  // Tool names match exactly, so a capitalised name and an empty name are both unknown. An array
  // or string instead of an object is refused before any request is sent.
  EXPECT_EQ(outcome(run("Speak", json::object())), "error: Unknown tool: Speak");
  EXPECT_EQ(outcome(run("", json::object())), "error: Unknown tool: ");
  EXPECT_EQ(outcome(run("list_voices", "x")), "error: Invalid arguments: arguments must be an object");

  // A failure that is not a ToolError (here an exception from the transport)
  // still comes back as a value.
  TempDir data;
  // Port 1 only has to parse. The scripted transport never opens a socket.
  writeFile(data / "speech-server.json", R"({"port":1,"token":"t"})");
  auto throwing = std::make_shared<SpeechClient>(
      data / "speech-server.json",
      std::make_unique<ScriptedTransport>([](const HTTPRequest&) -> Expected<HTTPResponse, TransportError> {
        // The exception is thrown from inside send, standing in for any failure that is not a
        // ToolError.
        throw std::runtime_error("socket table exploded");
      }));
  // Built with four arguments, so the constructor's defaults supply the clock and the start wait.
  ToolRunner failing(throwing, app, std::make_shared<SystemProcessRunner>(), home.path());
  // The call returns an error value prefixed "Unexpected error: " plus the exception's what()
  // text, rather than letting the exception escape.
  EXPECT_EQ(outcome(failing.call("stop_speaking", json::object(), nullptr, std::make_shared<RequestContext>())),
            "error: Unexpected error: socket table exploded");
}

// ---------------------------------------------------------------- stop_speaking

TEST_F(ToolRunnerTest, StopSendsOneBodilessPostAndRejectsEveryArgument) {
  // A default reply serves every stop request this test makes.
  server.setDefault("POST", "/v1/stop", reply(200, ""));
  EXPECT_EQ(outcome(run("stop_speaking", json::object())), "ok: Stopped.");
  // With no allowed parameters, the message ends in "Allowed: ." and any argument at all is
  // refused before a request is sent.
  EXPECT_EQ(outcome(run("stop_speaking", {{"now", true}})),
            "error: Invalid arguments: unknown parameter 'now'. Allowed: .");

  auto stops = requestsTo("/v1/stop");
  // Only one stop arrived, which proves the call with the rejected argument sent nothing.
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].method, "POST");
  // The stop is a POST with an empty body and no content-type header. The bearer token is the one
  // the fake server writes to its discovery file.
  EXPECT_EQ(stops[0].body, "");
  EXPECT_EQ(stops[0].headers["authorization"], "Bearer test-token");
  EXPECT_EQ(stops[0].headers.count("content-type"), 0u);

  ::unlink(server.discoveryPath().c_str());
  EXPECT_EQ(outcome(run("stop_speaking", json::object())), "error: " + ToolError::notRunning().message);
}

// ---------------------------------------------------------------- speak

TEST_F(ToolRunnerTest, SpeakChecksItsLimitsInOrderBeforeSendingAnything) {
  // In UTF-8 these are three bytes forming two code points and one user-perceived character.
  // Later, 5000 copies (15000 bytes, 10000 code points) must still count as 5000 characters and
  // pass.
  const std::string accentedE = "e\xCC\x81";  // one character, two code points
  // The cases are ordered to expose the order of checks. For example, 6000 characters with a
  // non-boolean wait gets the length error, not the wait-type error, and two unknown parameters
  // report the last one named, 'bar'.
  struct Case {
    json arguments;
    std::string want;
    const char* why;
  } cases[] = {
      {{{"text", std::string(5001, 'a')}},
       "error: Text is too long for speak (5001 characters; the limit is 5000). Use read_in_reader to read it with "
       "word highlighting, or save_audio to make an audio file.",
       "one character over the limit"},
      {{{"text", std::string(6000, 'a')}, {"wait", "yes"}},
       "error: Text is too long for speak (6000 characters; the limit is 5000). Use read_in_reader to read it with "
       "word highlighting, or save_audio to make an audio file.",
       "the length is checked before wait is read"},
      {{{"text", std::string(1001, 'a')}, {"wait", true}},
       "error: Invalid arguments: 'wait' is only allowed for text up to 1000 characters (this is 1001). Omit wait, "
       "or use read_in_reader.",
       "wait with a text one over its limit"},
      {{{"text", "hi"}, {"wait", 1}}, "error: Invalid arguments: 'wait' must be true or false.", "wait is a bool"},
      {{{"text", "hi"}, {"profile", "a:b"}},
       "error: Invalid arguments: profile names are 1-80 characters of letters, digits, space, - _ . /",
       "bad profile name"},
      {{{"text", "hi"}, {"speed", 5}}, "error: Invalid arguments: 'speed' must be between 0.25 and 4.",
       "speed out of range"},
      {{{"text", "hi"}, {"foo", 1}, {"bar", 2}},
       "error: Invalid arguments: unknown parameter 'bar'. Allowed: profile, speed, text, voice, wait.",
       "unknown parameters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(outcome(run("speak", c.arguments)), c.want);
  }
  // Every rejection above happened before any request reached the server.
  EXPECT_TRUE(server.received().empty());

  // The limits count user-perceived characters and are inclusive.
  server.setDefault("POST", "/v1/speak", reply(200, R"({"completed":true})"));
  std::string longText;
  for (int i = 0; i < 5000; ++i) longText += accentedE;
  EXPECT_EQ(outcome(run("speak", {{"text", longText}})), "ok: Spoken.");
  EXPECT_EQ(outcome(run("speak", {{"text", std::string(1000, 'a')}, {"wait", true}})), "ok: Spoken.");
}

// Shows how arguments map onto the request. Text is sent untrimmed, while profile and voice are
// trimmed. A profile becomes "profile:<name>" and replaces any voice. Only `completed` equal to
// false or 0 means interrupted; a missing key or another type counts as finished. An unparsable
// body is an error.
TEST_F(ToolRunnerTest, SpeakSendsThePayloadAndReadsCompleted) {
  struct Case {
    json arguments;
    std::string replyBody;
    json wantBody;
    std::string want;
    const char* why;
  } cases[] = {
      {{{"text", "  Hello  "}, {"wait", true}}, R"({"completed":true})", {{"input", "  Hello  "}}, "ok: Spoken.",
       "text sent untrimmed, no voice, no speed"},
      {{{"text", "Hi"}, {"profile", " narrator "}, {"voice", "v1"}, {"speed", 1.5}, {"wait", true}},
       R"({"completed":false})",
       {{"input", "Hi"}, {"voice", "profile:narrator"}, {"speed", 1.5}},
       "ok: Playback was interrupted before it finished.",
       "profile wins over voice"},
      {{{"text", "Hi"}, {"voice", " v2 "}, {"wait", true}}, R"({"completed":0})", {{"input", "Hi"}, {"voice", "v2"}},
       "ok: Playback was interrupted before it finished.", "0 counts as false"},
      {{{"text", "Hi"}, {"wait", true}}, R"({})", {{"input", "Hi"}}, "ok: Spoken.", "missing counts as completed"},
      {{{"text", "Hi"}, {"wait", true}}, R"({"completed":"no"})", {{"input", "Hi"}}, "ok: Spoken.",
       "other types count as completed"},
      {{{"text", "Hi"}, {"wait", true}}, "not json", {{"input", "Hi"}},
       "error: Kestrune returned an unreadable response.", "unreadable reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // One reply is queued per case, and the count taken before the call shows each case sent
    // exactly one request.
    server.enqueue("POST", "/v1/speak", reply(200, c.replyBody));
    auto before = requestsTo("/v1/speak").size();
    EXPECT_EQ(outcome(run("speak", c.arguments)), c.want);
    auto sent = requestsTo("/v1/speak");
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(json::parse(sent.back().body), c.wantBody);
    // A request with a body carries a JSON content type, unlike the bodiless stop request.
    EXPECT_EQ(sent.back().headers["content-type"], "application/json");
  }
}

// With a 300 ms start wait and a reply delayed 2500 ms, the call answers "Speaking started." once
// the start wait ends. The under-2000 ms bound proves it did not wait for the reply.
TEST_F(ToolRunnerTest, SpeakWithoutWaitAnswersAfterTheStartWaitUnlessTheReplyComesFirst) {
  runner = makeRunner(300ms);
  server.enqueue("POST", "/v1/speak", reply(200, R"({"completed":true})", 2500ms));
  auto start = Steady::now();
  EXPECT_EQ(outcome(run("speak", {{"text", "long"}})), "ok: Speaking started.");
  EXPECT_LT(Steady::now() - start, 2000ms);

  // An early failure is reported instead of "Speaking started.".
  runner = makeRunner(5s);
  server.enqueue("POST", "/v1/speak", reply(400, R"({"error":"voice not found"})"));
  EXPECT_EQ(outcome(run("speak", {{"text", "hi"}})), "error: Kestrune refused the request: voice not found.");
  server.enqueue("POST", "/v1/speak", reply(200, R"({"completed":true})"));
  EXPECT_EQ(outcome(run("speak", {{"text", "hi"}})), "ok: Spoken.");
}

TEST_F(ToolRunnerTest, CancellingSpeakSendsExactlyOneStopAndStillWaitsForTheReply) {
  server.enqueue("POST", "/v1/speak", reply(200, R"({"completed":false})", 1500ms));
  server.setDefault("POST", "/v1/stop", reply(200, ""));
  auto context = std::make_shared<RequestContext>();
  // The call runs on its own thread so the test can cancel it while the delayed reply is still
  // pending.
  auto call = std::async(std::launch::async, [&] { return run("speak", {{"text", "hi"}, {"wait", true}}, context); });
  // Waiting until the speak request has arrived ensures the cancel hits a call in flight, not one
  // that has not yet sent.
  ASSERT_TRUE(server.waitForRequests(1));
  context->cancel();
  // A second cancel on the same context must not send a second stop. The count of 1 below checks
  // this.
  context->cancel();
  ASSERT_TRUE(server.waitForRequests(2));
  // Cancelling does not abandon the call. It still returns the speak reply's own result, here
  // completed false.
  EXPECT_EQ(outcome(call.get()), "ok: Playback was interrupted before it finished.");
  EXPECT_EQ(requestsTo("/v1/stop").size(), 1u);

  // Already cancelled: the stop goes out at once and speak goes on anyway.
  server.enqueue("POST", "/v1/speak", reply(200, R"({"completed":true})"));
  auto cancelled = std::make_shared<RequestContext>();
  // For a context cancelled before the call, the stop goes out but speak still proceeds and its
  // reply decides the answer.
  cancelled->cancel();
  EXPECT_EQ(outcome(run("speak", {{"text", "hi"}, {"wait", true}}, cancelled)), "ok: Spoken.");
  // The stop may arrive after the call has returned, so the test polls instead of counting
  // immediately.
  ASSERT_TRUE(waitUntil([&] { return requestsTo("/v1/stop").size() == 2; }));
}

TEST_F(ToolRunnerTest, SpeakReportsTimeoutsAndUnexpectedFailuresOfItsRequestThread) {
  TempDir data;
  writeFile(data / "speech-server.json", R"({"port":1,"token":"t"})");
  struct Case {
    ScriptedTransport::Send send;
    std::string want;
    const char* why;
  } cases[] = {
      {[](const HTTPRequest& request) -> Expected<HTTPResponse, TransportError> {
         // A waiting speak uses a 900 s request timeout. A timedOut transport error becomes the
         // runner's timed-out message.
         EXPECT_EQ(request.timeout, 900s);
         return TransportError::timedOut();
       },
       "error: Timed out waiting for Kestrune to respond.", "the 900-second request timed out"},
      {[](const HTTPRequest&) -> Expected<HTTPResponse, TransportError> { throw std::runtime_error("bad alloc"); },
       "error: Unexpected error: bad alloc", "an exception on the request thread"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A new client and runner per case keep the cases' transports apart.
    auto scripted = std::make_shared<SpeechClient>(data / "speech-server.json", std::make_unique<ScriptedTransport>(c.send));
    ToolRunner speaking(scripted, app, std::make_shared<SystemProcessRunner>(), home.path());
    EXPECT_EQ(outcome(speaking.call("speak", {{"text", "hi"}, {"wait", true}}, nullptr,
                                    std::make_shared<RequestContext>())),
              c.want);
  }
}

// ---------------------------------------------------------------- read_in_reader, queue_speech

TEST_F(ToolRunnerTest, ReaderAndQueueSendThePayloadWithoutSpeed) {
  // 100000 characters pass here, far past speak's 5000, and the payload carries input and the
  // profile-derived voice but no speed.
  server.setDefault("POST", "/v1/read", reply(200, ""));
  const std::string longText(100000, 'x');
  EXPECT_EQ(outcome(run("read_in_reader", {{"text", longText}, {"profile", "news"}, {"voice", "v"}})),
            "ok: Reading started in the Kestrune Reader.");
  auto reads = requestsTo("/v1/read");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(json::parse(reads[0].body), json({{"input", longText}, {"voice", "profile:news"}}));

  // Reader and queue accept only profile, text and voice. Speed and wait are unknown, and the
  // request count staying at 1 shows neither rejection sent anything.
  EXPECT_EQ(outcome(run("read_in_reader", {{"text", "a"}, {"speed", 1}})),
            "error: Invalid arguments: unknown parameter 'speed'. Allowed: profile, text, voice.");
  EXPECT_EQ(outcome(run("queue_speech", {{"text", "a"}, {"wait", true}})),
            "error: Invalid arguments: unknown parameter 'wait'. Allowed: profile, text, voice.");
  EXPECT_EQ(server.received().size(), 1u);

  // A 404 from the reader endpoint is reported as ToolError::needsUpdate for read_in_reader.
  server.enqueue("POST", "/v1/read", reply(404, ""));
  EXPECT_EQ(outcome(run("read_in_reader", {{"text", "a"}})), "error: " + ToolError::needsUpdate("read_in_reader").message);
}

TEST_F(ToolRunnerTest, QueueReportsTheIntegerPartOfThePosition) {
  char huge[400];
  // %.0f prints every integer digit of 1e300, which fits the 400-byte buffer. The expected text
  // therefore demands the full integer part, and a value forced through a fixed-width integer type
  // or printed in exponent form would not match.
  std::snprintf(huge, sizeof huge, "%.0f", 1e300);
  const std::string hugeDigits = huge;
  struct Case {
    std::string replyBody;
    std::string want;
    const char* why = "";
  } cases[] = {
      {R"({"position":3})", "ok: Queued at position 3."},
      {R"({"position":2.7})", "ok: Queued at position 2."},
      {R"({"position":-0.5})", "ok: Queued at position 0."},
      {R"({"position":1e300})", "ok: Queued at position " + hugeDigits + ".", "beyond every integer type"},
      {R"({"position":"3"})", "ok: Queued."},
      {R"({})", "ok: Queued."},
      {"not json", "error: Kestrune returned an unreadable response."},
      {"", "error: Kestrune returned an unreadable response."},
  };
  // The integer part truncates toward zero, so 2.7 gives 2 and -0.5 gives 0 with no sign. A string
  // or a missing position gives plain "Queued.", while an unparsable or empty body is an error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.replyBody);
    server.enqueue("POST", "/v1/queue", reply(200, c.replyBody));
    EXPECT_EQ(outcome(run("queue_speech", {{"text", "next"}, {"voice", "v1"}})), c.want);
  }
  // Every case sends the same arguments, so checking the last request's body covers the payload
  // shape: input and voice, no speed.
  EXPECT_EQ(json::parse(requestsTo("/v1/queue").back().body), json({{"input", "next"}, {"voice", "v1"}}));
}

// ---------------------------------------------------------------- list_profiles, list_voices

TEST_F(ToolRunnerTest, ListProfilesWritesOneLinePerProfile) {
  const std::string empty =
      "ok: No profiles yet. Any profile name you speak with is created automatically and shows in Kestrune as "
      "unassigned.";
  // An element that is not an object makes the whole list read as empty, even when a valid profile
  // precedes it. Speed prints with at least one decimal (1 becomes "1.0") and otherwise as short
  // as possible (0.8, 1.25). A missing name prints "?", a speed given as a string is left out, and
  // no voice reads "unassigned". A top-level array is unreadable.
  struct Case {
    std::string replyBody;
    std::string want;
    const char* why;
  } cases[] = {
      {R"({"profiles":[]})", empty, "empty list"},
      {R"({})", empty, "no list"},
      {R"({"profiles":[{"name":"a"},3]})", empty, "an element that is not an object"},
      {R"({"profiles":[{"name":"narrator","voice":"v1","speed":1,"lastUsed":"2025-03-14"},{"name":"alerts"}]})",
       "ok: narrator: voice v1, speed 1.0, last used 2025-03-14\nalerts: unassigned (uses the default voice)",
       "full and bare profiles"},
      {R"({"profiles":[{"voice":"v2","speed":"fast"},{"name":"b","speed":0.8},{"name":"c","speed":1.25}]})",
       "ok: ?: voice v2\nb: unassigned (uses the default voice), speed 0.8\nc: unassigned (uses the default voice), "
       "speed 1.25",
       "missing name, speed as a string, shortest speeds"},
      {"[1]", "error: Kestrune returned an unreadable response.", "not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    server.enqueue("GET", "/v1/profiles", reply(200, c.replyBody));
    EXPECT_EQ(outcome(run("list_profiles", json::object())), c.want);
  }
  EXPECT_EQ(outcome(run("list_profiles", {{"x", 1}})), "error: Invalid arguments: unknown parameter 'x'. Allowed: .");
  // The queued replies are used up, and with no reply scripted for this call, the runner reports
  // needsUpdate for "voice profiles".
  EXPECT_EQ(outcome(run("list_profiles", json::object())), "error: " + ToolError::needsUpdate("voice profiles").message);
}

// The filter is trimmed and lower-cased, and matched against name, id or provider ignoring case;
// "system" matches only Klaus's provider. A missing name falls back to the id, and other missing
// fields print "?". The default line appears only when `default` is a string, and a filter that
// matches nothing is echoed in lower case.
TEST_F(ToolRunnerTest, ListVoicesFiltersByNameIdOrProviderIgnoringCase) {
  const std::string voices = R"({"voices":[
      {"id":"en-gb-1","name":"British Anna","provider":"Piper","language":"en-GB"},
      {"id":"de-1","name":"Klaus","provider":"System","language":"de"},
      {"id":"x-9"},
      {}],"default":"en-gb-1"})";
  struct Case {
    std::string replyBody;
    json arguments;
    std::string want;
    const char* why;
  } cases[] = {
      {voices, json::object(),
       "ok: en-gb-1: British Anna (Piper, en-GB)\nde-1: Klaus (System, de)\nx-9: x-9 (?, ?)\n?: ? (?, ?)\nDefault "
       "voice: en-gb-1",
       "all voices, fallbacks, default line"},
      {voices, {{"filter", "  BRITISH "}}, "ok: en-gb-1: British Anna (Piper, en-GB)\nDefault voice: en-gb-1",
       "filter in capitals on the name"},
      {voices, {{"filter", "system"}}, "ok: de-1: Klaus (System, de)\nDefault voice: en-gb-1", "provider only"},
      {voices, {{"filter", "X-9"}}, "ok: x-9: x-9 (?, ?)\nDefault voice: en-gb-1", "id only"},
      {voices, {{"filter", "   "}}, "ok: en-gb-1: British Anna (Piper, en-GB)\nde-1: Klaus (System, de)\nx-9: x-9 "
                                   "(?, ?)\n?: ? (?, ?)\nDefault voice: en-gb-1",
       "a blank filter is no filter"},
      {voices, {{"filter", "ÉCHO"}}, "ok: No voices match \"écho\".", "no match shows the lower-cased filter"},
      {R"({"voices":[],"default":"v"})", json::object(), "ok: No voices are available.", "empty list"},
      {R"({"voices":[{"id":"a"}],"default":5})", json::object(), "ok: a: a (?, ?)", "a default that is no string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    server.enqueue("GET", "/v1/voices", reply(200, c.replyBody));
    EXPECT_EQ(outcome(run("list_voices", c.arguments)), c.want);
  }
  // A non-string filter is refused as a type error instead of being converted.
  EXPECT_EQ(outcome(run("list_voices", {{"filter", 3}})), "error: Invalid arguments: 'filter' must be a string.");
}

// ---------------------------------------------------------------- save_audio

TEST_F(ToolRunnerTest, ResolveSavePathFollowsTheFolderFileAndOverwriteRules) {
  // The Downloads folder already holds the default name and its "-1" variant, so a default path
  // resolves to "-2". "~" and "~/" mean the home folder. An existing folder needs no trailing
  // slash, and a missing one does. The .wav check ignores case, relative paths are refused, and an
  // existing file is refused unless overwrite is true.
  const std::string name = "kestrune-20250314-093005.wav";
  const auto now = fixedTime();
  ASSERT_EQ(fileTimestamp(now), "20250314-093005");
  ASSERT_TRUE(createDirectories(home / "Downloads"));
  ASSERT_TRUE(createDirectories(home / "music"));
  writeFile(home / ("Downloads/" + name), "x");
  writeFile(home / "Downloads/kestrune-20250314-093005-1.wav", "x");
  writeFile(home / "taken.wav", "x");

  struct Case {
    std::optional<std::string> path;
    bool overwrite;
    std::string want;
    const char* why;
  } cases[] = {
      {std::nullopt, false, "ok: " + home / "Downloads/kestrune-20250314-093005-2.wav", "default name numbered"},
      {"~", false, "ok: " + home / name, "home"},
      {"~/", false, "ok: " + home / name, "home with a slash"},
      {home / "music", true, "ok: " + home / ("music/" + name), "an existing folder without a slash"},
      {home / "new/", false, "ok: " + home / ("new/" + name), "a folder that does not exist yet"},
      {"~/Voice.WAV", false, "ok: " + home / "Voice.WAV", "extension compared ignoring case"},
      {home / "out", false, "error: Invalid arguments: 'path' must end in .wav (or be a folder).", "no extension"},
      {"Music/a.wav", false, "error: Invalid arguments: 'path' is a relative path: use an absolute path or ~/...",
       "relative"},
      {"~/taken.wav", false,
       "error: " + home / "taken.wav" + " already exists. Pass overwrite: true to replace it, or choose another path.",
       "existing file"},
      {"~/taken.wav", true, "ok: " + home / "taken.wav", "existing file with overwrite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(outcome(resolveSavePath(c.path, home.path(), now, c.overwrite)), c.want);
  }
  // Resolving a path into a folder that does not exist yet does not create that folder.
  EXPECT_FALSE(pathExists(home / "new"));
}

TEST_F(ToolRunnerTest, SaveAudioWritesExactlyTheBytesItGot) {
  const std::string audio = wavBytes(5000);
  // A default reply lets every later save in this test get the same audio unless a reply is
  // queued.
  server.setDefault("POST", "/v1/audio/speech", reply(200, audio));
  // With no path the file goes to Downloads under the fixed-time name. Speed 2 is sent as 2.0, and
  // response_format asks for wav.
  EXPECT_EQ(outcome(run("save_audio", {{"text", "Hi"}, {"voice", "v1"}, {"speed", 2}})),
            "ok: " + home / "Downloads/kestrune-20250314-093005.wav");
  EXPECT_EQ(readFile(home / "Downloads/kestrune-20250314-093005.wav"), audio);
  auto sent = requestsTo("/v1/audio/speech");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0].body), json({{"input", "Hi"}, {"voice", "v1"}, {"speed", 2.0}, {"response_format", "wav"}}));

  // A default name never replaces: the second call numbers its file.
  EXPECT_EQ(outcome(run("save_audio", {{"text", "Hi"}})), "ok: " + home / "Downloads/kestrune-20250314-093005-1.wav");

  // An explicit target is refused before synthesis unless overwrite is true.
  EXPECT_EQ(outcome(run("save_audio", {{"text", "Hi"}, {"path", "~/Downloads/kestrune-20250314-093005.wav"}})),
            "error: " + home / "Downloads/kestrune-20250314-093005.wav" +
                " already exists. Pass overwrite: true to replace it, or choose another path.");
  // Still two synthesis requests: the refusal above happened before any audio was requested.
  EXPECT_EQ(requestsTo("/v1/audio/speech").size(), 2u);
  const std::string other = wavBytes(100);
  server.enqueue("POST", "/v1/audio/speech", reply(200, other));
  EXPECT_EQ(outcome(run("save_audio", {{"text", "Hi"}, {"path", "~/Downloads/kestrune-20250314-093005.wav"},
                                       {"overwrite", true}})),
            "ok: " + home / "Downloads/kestrune-20250314-093005.wav");
  // With overwrite true, the 100-byte audio replaces the 5000-byte file completely.
  EXPECT_EQ(readFile(home / "Downloads/kestrune-20250314-093005.wav"), other);

  // The folder is made on the way; no temporary file stays behind anywhere.
  EXPECT_EQ(outcome(run("save_audio", {{"text", "Hi"}, {"path", home / "a/b/c/"}})),
            "ok: " + home / "a/b/c/kestrune-20250314-093005.wav");
  // Every entry in both folders must carry the fixed-time file prefix, so any leftover file under
  // another name fails the check.
  for (const auto& folder : {home / "Downloads", home / "a/b/c"}) {
    SCOPED_TRACE(folder);
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      EXPECT_TRUE(entry.path().filename().string().starts_with("kestrune-20250314-093005")) << entry.path();
  }
}

// A JSON body, an empty body, exactly 44 bytes starting "RIFF", and a wrong magic word are all
// refused as not WAV. The target file is never created.
TEST_F(ToolRunnerTest, SaveAudioRefusesWhatIsNotWavAndWritesNothing) {
  struct Case {
    std::string body;
    const char* why;
  } cases[] = {
      {R"({"ok":true})", "JSON"},
      {"", "empty"},
      {"RIFF" + std::string(40, '\0'), "exactly a header"},
      {"RIFX" + std::string(100, '\0'), "wrong magic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    server.enqueue("POST", "/v1/audio/speech", reply(200, c.body));
    EXPECT_EQ(outcome(run("save_audio", {{"text", "Hi"}, {"path", "~/x.wav"}})),
              "error: Kestrune did not return WAV audio.");
  }
  EXPECT_FALSE(pathExists(home / "x.wav"));

  // Cancelled while synthesising: nothing is written.
  server.enqueue("POST", "/v1/audio/speech", reply(200, wavBytes()));
  auto cancelled = std::make_shared<RequestContext>();
  cancelled->cancel();
  // An already cancelled request answers "ok: Cancelled." as a success, and still writes nothing.
  EXPECT_EQ(outcome(run("save_audio", {{"text", "Hi"}, {"path", "~/x.wav"}}, cancelled)), "ok: Cancelled.");
  EXPECT_FALSE(pathExists(home / "x.wav"));

  // The string "true" is not accepted for overwrite. Only a JSON boolean is.
  EXPECT_EQ(outcome(run("save_audio", {{"text", "Hi"}, {"overwrite", "true"}})),
            "error: Invalid arguments: 'overwrite' must be true or false.");
}

TEST_F(ToolRunnerTest, SaveAudioNeverReplacesAFileThatAppearedWhileItWorked) {
  const std::string target = home / "late.wav";
  // The file appears during synthesis: the re-check refuses and keeps it.
  server.setHandler("POST", "/v1/audio/speech", [&](const ReceivedRequest&) {
    writeFile(target, "first");
    return reply(200, wavBytes());
  });
  const std::string refused =
      "error: " + target + " already exists. Pass overwrite: true to replace it, or choose another path.";
  // The check repeated after synthesis sees the new file, refuses, and leaves its content "first"
  // untouched.
  EXPECT_EQ(outcome(run("save_audio", {{"text", "Hi"}, {"path", target}})), refused);
  EXPECT_EQ(readFile(target), "first");

  // Something that existence checks miss (a dangling link) is still not
  // replaced: the final move itself refuses.
  const std::string link = home / "link.wav";
  server.setHandler("POST", "/v1/audio/speech", [&](const ReceivedRequest&) {
    // A dangling symlink is invisible to existence checks that follow links, since its target is
    // missing.
    EXPECT_EQ(::symlink((home / "nowhere").c_str(), link.c_str()), 0) << std::strerror(errno);
    return reply(200, wavBytes());
  });
  // The final move itself refuses to replace the link, and lstat below confirms the link is still
  // a symlink, not a written file.
  EXPECT_EQ(outcome(run("save_audio", {{"text", "Hi"}, {"path", link}})),
            "error: " + link + " already exists. Pass overwrite: true to replace it, or choose another path.");
  struct stat info {};
  ASSERT_EQ(::lstat(link.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
}

TEST_F(ToolRunnerTest, SaveAudioReportsWhatItCouldNotWrite) {
  // A regular file where a folder is needed makes creating "plain/sub" fail.
  writeFile(home / "plain", "a file, not a folder");
  server.setDefault("POST", "/v1/audio/speech", reply(200, wavBytes()));
  auto result = run("save_audio", {{"text", "Hi"}, {"path", home / "plain/sub/a.wav"}});
  ASSERT_FALSE(result);
  const std::string prefix = "Could not write " + home / "plain/sub/a.wav" + ": ";
  // The message names the full target, followed by a nonempty reason after the colon.
  EXPECT_TRUE(result.error().message.starts_with(prefix)) << result.error().message;
  EXPECT_GT(result.error().message.size(), prefix.size());
}

// ---------------------------------------------------------------- audiobooks

class AudiobookToolsTest : public ToolRunnerTest {
 protected:
  // Base members, including home, and the derived `book` member are initialised before this body
  // runs, so the book file can be written here.
  AudiobookToolsTest() {
    EXPECT_TRUE(createDirectories(home / "app"));
    EXPECT_TRUE(createDirectories(home / "Books"));
    writeFile(book, "a book");
  }
  // Shuts the current runner down before the fixture's members are destroyed, so renderers started
  // by a test are ended while home still exists.
  ~AudiobookToolsTest() override { runner->shutdown(); }

  void installRenderer(FakeRendererScript script) {
    // Every installed renderer records its arguments in this file for rendererArguments to read.
    script.argvFile = home / "argv.txt";
    FakeRenderer::install(home / "app", script);
  }

  Expected<std::string> create(const json& arguments, std::shared_ptr<ProgressReporter> progress = nullptr,
                               std::shared_ptr<RequestContext> context = std::make_shared<RequestContext>()) {
    // Unlike run, this forwards a progress reporter, which the progress test supplies.
    return runner->call("create_audiobook", json(arguments), progress, context);
  }

  /// The job id in a create_audiobook text, or "" when there is none.
  static std::string jobId(const Expected<std::string>& result) {
    std::smatch match;
    static const std::regex pattern("Audiobook job (ab-[0-9]+-[0-9a-f]{4}) ");
    // The pattern is "ab-", a number, a dash, four hex digits and a space. An error result or a
    // text without a job id gives "", which later assertions reject.
    if (!result || !std::regex_search(*result, match, pattern)) return "";
    return match[1];
  }

  std::string status(const std::string& id) { return outcome(run("audiobook_status", {{"job_id", id}})); }

  // The text expected when a job is still running after the start wait ends.
  std::string startedText(const std::string& id, const std::string& output) {
    return "ok: Audiobook job " + id + " started. Output will be " + output +
           ". It runs in the background and can take many minutes; call audiobook_status with job_id \"" + id +
           "\" to check progress.";
  }

  // Reads the argument file that installRenderer set up, one argument per line.
  std::vector<std::string> rendererArguments() {
    std::vector<std::string> lines;
    std::istringstream in(readFile(home / "argv.txt"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The upper-case extension exercises the case-insensitive extension check.
  const std::string book = home / "Books/Novel.EPUB";
};

// Each case passes every earlier check and fails at the next one. The order is: file present
// (blank counts as missing), unknown parameters, absolute path, extension, readable file,
// overwrite type, dramatize type, output path, .m4b, existing output, then the app's presence. The
// final narrator case shows the app is checked before the narrator.
TEST_F(AudiobookToolsTest, ChecksEachArgumentInOrderAndRegistersNothingOnFailure) {
  writeFile(home / "notes", "x");
  writeFile(home / "book.mobi", "x");
  writeFile(home / "taken.m4b", "x");
  const std::string missingApp =
      "error: Could not find the Kestrune app next to this helper (" + app + "). Reinstall Kestrune.";
  struct Case {
    json arguments;
    std::string want;
    const char* why;
  } cases[] = {
      {json::object(), "error: Invalid arguments: 'file' is required.", "no file"},
      {{{"file", "  "}}, "error: Invalid arguments: 'file' is required.", "blank file"},
      {{{"file", "x.epub"}, {"colour", 1}},
       "error: Invalid arguments: unknown parameter 'colour'. Allowed: dramatize, file, narrator, output, overwrite.",
       "unknown argument first"},
      {{{"file", "Books/x.epub"}}, "error: Invalid arguments: 'file' is a relative path: use an absolute path or ~/...",
       "relative file"},
      {{{"file", home / "notes"}},
       "error: Invalid arguments: 'file' must be one of .epub .pdf .docx .rtf .md .markdown .txt .text (got no "
       "extension).",
       "no extension"},
      {{{"file", "~/book.mobi"}},
       "error: Invalid arguments: 'file' must be one of .epub .pdf .docx .rtf .md .markdown .txt .text (got .mobi).",
       "unknown extension"},
      {{{"file", "~/none.epub"}}, "error: Cannot read " + home / "none.epub" + ". Check the path.", "missing book"},
      {{{"file", book}, {"overwrite", "yes"}, {"output", "rel.m4b"}},
       "error: Invalid arguments: 'overwrite' must be true or false.", "overwrite is read before output"},
      {{{"file", book}, {"dramatize", 1}}, "error: Invalid arguments: 'dramatize' must be true or false.",
       "dramatize type"},
      {{{"file", book}, {"output", "rel.m4b"}},
       "error: Invalid arguments: 'output' is a relative path: use an absolute path or ~/...", "relative output"},
      {{{"file", book}, {"output", "~/out.m4a"}}, "error: Invalid arguments: 'output' must end in .m4b.",
       "output type"},
      {{{"file", book}, {"output", "~/taken.m4b"}},
       "error: " + home / "taken.m4b" + " already exists. Pass overwrite: true to replace it, or choose another output.",
       "existing output"},
      {{{"file", book}, {"output", "~/taken.m4b"}, {"overwrite", true}}, missingApp,
       "overwrite passes the output check"},
      {{{"file", book}, {"narrator", "profile:a:b"}}, missingApp, "the app is checked before the narrator"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(outcome(create(c.arguments)), c.want);
  }

  // Installing a renderer provides the app, so the narrator checks below are reached.
  installRenderer({});
  server.setDefault("GET", "/v1/profiles",
                    reply(200, R"({"profiles":[{"name":"Ghost"},{"name":"narrator","voice":"v1"}]})"));
  struct NarratorCase {
    std::string narrator;
    std::string want;
  } narrators[] = {
      {"profile:a:b", "error: Invalid arguments: profile names are 1-80 characters of letters, digits, space, - _ . /"},
      {"PROFILE:ghost",
       "error: Profile 'ghost' has no voice assigned in Kestrune. Assign one in Settings, or pass a voice id as "
       "narrator."},
      {"profile:Nobody",
       "error: Profile 'Nobody' has no voice assigned in Kestrune. Assign one in Settings, or pass a voice id as "
       "narrator."},
  };
  for (const auto& c : narrators) {
    SCOPED_TRACE(c.narrator);
    EXPECT_EQ(outcome(create({{"file", book}, {"narrator", c.narrator}})), c.want);
  }
  // Two profile requests for three cases: the malformed name is refused before the server is
  // asked.
  EXPECT_EQ(requestsTo("/v1/profiles").size(), 2u);

  // None of the failures above registered a job: the first one made is ab-1.
  auto result = create({{"file", book}});
  // Job numbers start at 1 and none of the failures above used one.
  EXPECT_TRUE(jobId(result).starts_with("ab-1-")) << outcome(result);
}

TEST_F(AudiobookToolsTest, RendererGetsTheBookTheOutputAndTheResolvedNarrator) {
  installRenderer({});
  server.setDefault("GET", "/v1/profiles", reply(200, R"({"profiles":[{"name":"narrator","voice":"en-anna"}]})"));
  // This renderer finishes within the start wait, so the call reports "finished" instead of
  // "started".
  auto result = create({{"file", "~/Books/Novel.EPUB"}, {"narrator", "Profile:NARRATOR"}, {"dramatize", true}});
  const std::string output = home / "Downloads/Novel.m4b";
  const std::string id = jobId(result);
  EXPECT_EQ(outcome(result), "ok: Audiobook job " + id + " finished: " + output);
  EXPECT_EQ(rendererArguments(),
            (std::vector<std::string>{"--render-audiobook", book, output, "--voice", "en-anna", "--dramatize"}));
  EXPECT_EQ(status(id), "ok: done: " + output);
  // Cancelling a finished job is not an error. The answer includes the job's final state.
  EXPECT_EQ(outcome(run("cancel_audiobook", {{"job_id", id}})),
            "ok: Audiobook job " + id + " is not running (done(path: \"" + output + "\")).");

  // A plain voice id goes through unchanged, without asking the server.
  result = create({{"file", book}, {"narrator", "de-klaus"}, {"output", "~/out/x.M4B"}});
  // A voice id without the profile prefix is passed unchanged, and the .M4B extension is accepted
  // ignoring case.
  EXPECT_EQ(outcome(result), "ok: Audiobook job " + jobId(result) + " finished: " + home / "out/x.M4B");
  EXPECT_EQ(rendererArguments(), (std::vector<std::string>{"--render-audiobook", book, home / "out/x.M4B", "--voice",
                                                           "de-klaus"}));
  // Still one profile request in total, so the plain voice id caused no lookup.
  EXPECT_EQ(requestsTo("/v1/profiles").size(), 1u);
}

TEST_F(AudiobookToolsTest, AFailureWithinTheStartWaitFailsTheCall) {
  struct Case {
    FakeRendererScript script;
    std::string want;
    const char* why;
  } cases[] = {
      {script([](auto& s) {
         // The reported failure quotes the stderr error line, not the earlier progress line.
         s.stderrChunks = FakeRendererScript::lines({"ch 1/2 10%", "error: unsupported file"});
         s.writeOutput = false;
         s.exitStatus = 1;
       }),
       "error: Audiobook render failed (exit 1): error: unsupported file", "exit 1 with an error line"},
      {script([](auto& s) { s.writeOutput = false; }),
       "error: The renderer finished but no file was written at " + home / "Downloads/Novel.m4b" + ".",
       "exit 0 without a file"},
      {script([](auto& s) {
         s.writeOutput = false;
         // Exit status 3 is read as a cancelled render, not a generic failure.
         s.exitStatus = 3;
       }), "error: The audiobook render was cancelled.", "exit 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    installRenderer(c.script);
    EXPECT_EQ(outcome(create({{"file", book}})), c.want);
  }
}

TEST_F(AudiobookToolsTest, StatusFollowsARunningRenderUntilItIsCancelled) {
  // With a 300 ms start wait and progress delayed 3000 ms, the call returns "started" before any
  // progress arrives.
  runner = makeRunner(300ms);
  installRenderer(script([](auto& s) {
    s.stderrChunks = FakeRendererScript::lines({"Chapter 3 | ch 3/12 50%"});
    s.delay = 3000ms;
    s.runFor = 60000ms;
  }));
  auto result = create({{"file", book}});
  const std::string id = jobId(result);
  const std::string output = home / "Downloads/Novel.m4b";
  EXPECT_EQ(outcome(result), startedText(id, output));
  EXPECT_EQ(status(id), "ok: running: 0% (starting). Output will be " + output + ".");
  EXPECT_TRUE(waitUntil([&] { return status(id) != "ok: running: 0% (starting). Output will be " + output + "."; }));
  // For "ch 3/12 50%", progress is (3 - 1 + 0.5) / 12 of the whole, about 20.8%, shown as 20%. The
  // text before " | " becomes the label.
  EXPECT_EQ(status(id), "ok: running: 20% (Chapter 3). Output will be " + output + ".");

  EXPECT_EQ(outcome(run("cancel_audiobook", {{"job_id", id}})), "ok: Cancelled audiobook job " + id + ".");
  // Cancellation is asynchronous: the status turns to failed only once the renderer has exited.
  EXPECT_TRUE(waitUntil([&] { return status(id) == "ok: failed: The audiobook render was cancelled."; }));
  EXPECT_EQ(outcome(run("cancel_audiobook", {{"job_id", id}})),
            "ok: Audiobook job " + id + " is not running (failed(reason: \"The audiobook render was cancelled.\")).");

  for (const char* tool : {"audiobook_status", "cancel_audiobook"}) {
    SCOPED_TRACE(tool);
    // Status and cancel validate the same way: a blank id is missing, an unknown id gets the
    // not-remembered text, and any other parameter is unknown.
    EXPECT_EQ(outcome(run(tool, {{"job_id", " "}})), "error: Invalid arguments: 'job_id' is required.");
    EXPECT_EQ(outcome(run(tool, {{"job_id", id + "x"}})),
              "error: No audiobook job '" + id + "x'. Jobs are only remembered while this helper is running.");
    EXPECT_EQ(outcome(run(tool, {{"id", id}})), "error: Invalid arguments: unknown parameter 'id'. Allowed: job_id.");
  }
}

TEST_F(AudiobookToolsTest, ShutdownKillsARendererThatIgnoresTerm) {
  // Runs for 60 s and ignores TERM, so only a stronger signal can end it.
  runner = makeRunner(300ms);
  installRenderer(script([](auto& s) {
    s.runFor = 60000ms;
    s.ignoreTerm = true;
  }));
  const std::string id = jobId(create({{"file", book}}));
  ASSERT_FALSE(id.empty());
  // Cancelling twice before the renderer has exited answers the same.
  EXPECT_EQ(outcome(run("cancel_audiobook", {{"job_id", id}})), "ok: Cancelled audiobook job " + id + ".");
  // Until the renderer exits, the job still counts as running, so a second cancel answers like the
  // first.
  EXPECT_EQ(outcome(run("cancel_audiobook", {{"job_id", id}})), "ok: Cancelled audiobook job " + id + ".");

  auto start = Steady::now();
  runner->shutdown();
  // Shutdown takes over 1.5 s but less than 10 s. It waits after asking the renderer to stop
  // before ending it by force.
  EXPECT_GT(Steady::now() - start, 1500ms);
  EXPECT_LT(Steady::now() - start, 10s);
  EXPECT_TRUE(waitUntil([&] { return status(id) == "ok: failed: The audiobook render was cancelled."; }));
}

TEST_F(AudiobookToolsTest, DefaultOutputsAreNumberedPastFilesAndRunningJobs) {
  // Renderers here run for 60 s, so both jobs are still running while the later calls check
  // outputs.
  runner = makeRunner(300ms);
  installRenderer(script([](auto& s) { s.runFor = 60000ms; }));
  ASSERT_TRUE(createDirectories(home / "Downloads"));
  writeFile(home / "Downloads/Novel.m4b", "earlier");
  const std::string next = home / "Downloads/Novel-1.m4b";
  auto first = create({{"file", book}, {"output", next}});
  EXPECT_EQ(outcome(first), startedText(jobId(first), next));

  auto second = create({{"file", book}});
  // The default skips Novel.m4b, which exists on disk, and Novel-1.m4b, which a running job has
  // claimed though it has not been written yet, so it lands on Novel-2.
  EXPECT_EQ(outcome(second), startedText(jobId(second), home / "Downloads/Novel-2.m4b"));

  // The same file, however it is spelled, is refused while a job writes it.
  const std::string spelled = home / "Downloads/../Downloads/Novel-1.m4b";
  // Paths are compared after normalisation, so the ".." spelling still names the busy file. The
  // error quotes the path as given.
  EXPECT_EQ(outcome(create({{"file", book}, {"output", spelled}})),
            "error: Another audiobook job is already writing " + spelled + ".");
}

TEST_F(AudiobookToolsTest, ARendererThatCannotStartFreesItsOutput) {
  // Executable, but not a program: the launch itself fails.
  writeFile(app, "\x7f" "garbage", 0755);
  const std::string output = home / "out.m4b";
  auto start = Steady::now();
  EXPECT_EQ(outcome(create({{"file", book}, {"output", output}})),
            "error: Could not start the audiobook renderer: " + systemErrorText(ENOEXEC));
  // The output is free again: a second call for it passes the check for a
  // job writing it and stops only at the narrator, registering nothing.
  EXPECT_EQ(outcome(create({{"file", book}, {"output", output}, {"narrator", "profile:a:b"}})),
            "error: Invalid arguments: profile names are 1-80 characters of letters, digits, space, - _ . /");
  runner->shutdown();  // nothing to wait for
  // With no renderer left running, shutdown has nothing to wait for.
  EXPECT_LT(Steady::now() - start, 1500ms);

  installRenderer({});
  auto result = create({{"file", book}, {"output", output}});
  EXPECT_EQ(outcome(result), "ok: Audiobook job " + jobId(result) + " finished: " + output);
  // ab-2, not ab-1: the failed launch used a job number, while the narrator failure did not.
  EXPECT_TRUE(jobId(result).starts_with("ab-2-"));
}

TEST_F(AudiobookToolsTest, ProgressIsReportedWithTotal100WhileTheCallWaits) {
  struct Report {
    double progress;
    std::optional<double> total;
    std::string message;
  };
  std::mutex lock;
  std::vector<Report> reports;
  // The reporter may be called from another thread, so records are guarded by the mutex.
  auto progress = std::make_shared<ProgressReporter>([&](double p, std::optional<double> t, const std::string& m) {
    std::lock_guard guard(lock);
    reports.push_back({p, t, m});
  });
  installRenderer(script([](auto& s) {
    s.stderrChunks = FakeRendererScript::lines(
        {"ch 1/4 50%", "ch 1/4 50%", "noise", "ch 2/4 0%", "ch 1/4 10%", "Last | ch 3/4 100%"});
  }));
  auto result = create({{"file", book}}, progress);
  EXPECT_EQ(outcome(result), "ok: Audiobook job " + jobId(result) + " finished: " + home / "Downloads/Novel.m4b");

  std::lock_guard guard(lock);
  // Only rising values are reported. Progress is (chapter - 1 + percent) / chapters × 100, so 1/4
  // at 50% gives 12.5, 2/4 at 0% gives 25, and 3/4 at 100% gives 75. The repeated line, the noise
  // line and the 2.5 from "ch 1/4 10%" produce no reports.
  ASSERT_EQ(reports.size(), 3u);
  const Report want[] = {{12.5, 100, "ch 1/4 50%"}, {25, 100, "ch 2/4 0%"}, {75, 100, "Last"}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reports[i].progress, want[i].progress);
    EXPECT_EQ(reports[i].total, want[i].total);
    EXPECT_EQ(reports[i].message, want[i].message);
  }
}

TEST_F(AudiobookToolsTest, CancellingTheRequestCancelsTheJob) {
  // A 20 s start wait keeps the call waiting, so the cancel reaches a call still in progress.
  runner = makeRunner(20s);
  const std::string pidFile = home / "pid";
  installRenderer(script([&](auto& s) {
    s.runFor = 60000ms;
    s.pidFile = pidFile;
  }));
  auto context = std::make_shared<RequestContext>();
  auto start = Steady::now();
  auto call = std::async(std::launch::async, [&] { return create({{"file", book}}, nullptr, context); });
  // The pid file appears once the renderer runs, so the cancel reaches a started job.
  ASSERT_TRUE(waitUntil([&] { return FakeRenderer::readPid(pidFile) > 0; }));
  context->cancel();
  EXPECT_EQ(outcome(call.get()), "error: The audiobook render was cancelled.");
  // The call ends well before the 20 s start wait, which shows cancelling the request ended the
  // render.
  EXPECT_LT(Steady::now() - start, 15s);

  // A request cancelled before the renderer starts stops it at once.
  auto cancelled = std::make_shared<RequestContext>();
  cancelled->cancel();
  // A context cancelled before the call stops the renderer as soon as it starts and gives the same
  // cancelled error.
  EXPECT_EQ(outcome(create({{"file", book}}, nullptr, cancelled)), "error: The audiobook render was cancelled.");
}

}  // namespace
}  // namespace kestrune::test
