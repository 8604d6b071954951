// SpeechClient and DiscoveryFile over real sockets against the fake server.
#include "LoopbackTransport.hpp"
#include "FakeSpeechServer.hpp"
#include "SpeechClient.hpp"
#include "TempDir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace kestrune::test {
namespace {

using namespace std::chrono_literals;

// Expected when the app cannot be reached: no discovery file or an invalid one, a refused or
// dropped connection, or a 401 after which the file is gone.
const std::string notRunning =
    "Kestrune is not running, or its Local speech server is off. Open Kestrune > Settings > General.";
// Expected when a 401 is still returned by the one retry after re-reading the discovery file.
const std::string tokenRejected =
    "Kestrune rejected the access token. Quit and reopen Kestrune, or switch the Local speech server off and on "
    "in Settings > General.";
const std::string timedOut = "Timed out waiting for Kestrune to respond.";

// Puts success and failure into one string so a case table can check either with one EXPECT_EQ.
// The prefix keeps an empty success body apart from an error message.
std::string messageOf(const Expected<std::string>& result) { return result ? "success: " + *result : result.error().message; }

ScriptedReply reply(int status, std::string body, std::string contentType = "application/json") {
  ScriptedReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = {{"Content-Type", contentType}};
  return r;
}

// Member order matters: home exists before server writes its discovery file under home/data, and
// client is built last from that file's path with the loopback transport.
class SpeechClientTest : public ::testing::Test {
 protected:
  SpeechClient makeClient() const {
    return SpeechClient(server.discoveryPath(), std::make_unique<LoopbackTransport>());
  }

  TempDir home;
  FakeSpeechServer server{home / "data"};
  SpeechClient client = makeClient();
};

TEST_F(SpeechClientTest, SendsTheTokenAndJSONHeadersToTheDiscoveredPort) {
  server.enqueue("GET", "/v1/voices", reply(200, R"({"voices":[]})"));
  auto voices = client.request("GET", "/v1/voices", std::nullopt, 30s, "list_voices");
  ASSERT_TRUE(voices) << messageOf(voices);
  EXPECT_EQ(*voices, R"({"voices":[]})");

  server.enqueue("POST", "/v1/queue", reply(200, R"({"position":2})"));
  auto queued = client.jsonObject("POST", "/v1/queue", json{{"input", "Hello / world"}, {"voice", "af"}}, 30s,
                                  "queue_speech");
  ASSERT_TRUE(queued) << queued.error().message;
  EXPECT_EQ((*queued)["position"], 2);

  server.enqueue("POST", "/v1/stop", reply(200, ""));
  auto stopped = client.request("POST", "/v1/stop", std::nullopt, 30s, "stop_speaking");
  ASSERT_TRUE(stopped) << messageOf(stopped);
  EXPECT_EQ(*stopped, "");

  auto got = server.received();
  ASSERT_EQ(got.size(), 3u);
  struct Want {
    std::string method, path, body;
    bool hasContentType;
  };
  const Want wants[] = {
      {"GET", "/v1/voices", "", false},
      {"POST", "/v1/queue", R"({"input":"Hello / world","voice":"af"})", true},
      {"POST", "/v1/stop", "", false},
  };
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(wants[i].path);
    EXPECT_EQ(got[i].method, wants[i].method);
    EXPECT_EQ(got[i].path, wants[i].path);
    EXPECT_EQ(got[i].body, wants[i].body) << "compact JSON, '/' unescaped";
    // Header names are looked up in lower case here, whatever case the client sent.
    EXPECT_EQ(got[i].headers["authorization"], "Bearer test-token");
    EXPECT_EQ(got[i].headers["accept"], "application/json");
    // Content-Type is present only when a JSON body was sent; the GET and the bodiless POST carry
    // none.
    EXPECT_EQ(got[i].headers.count("content-type"), wants[i].hasContentType ? 1u : 0u);
    if (wants[i].hasContentType) {
      EXPECT_EQ(got[i].headers["content-type"], "application/json");
    }
  }
}

TEST_F(SpeechClientTest, EveryReplyStatusBecomesItsMessage) {
  struct Case {
    ScriptedReply reply;
    std::string feature;
    std::string want;
    const char* why;
  };
  // 299 single-byte letters followed by a multi-byte character put that character across the
  // 300-byte cut, so only its first byte survives the cut. The trailing 'z' bytes must not appear
  // at all.
  const std::string longText = std::string(299, 'a') + "\xC3\xA9" + std::string(100, 'z');
  const Case cases[] = {
      {reply(204, ""), "speak", "success: ", "any 2xx is success, the body unchanged"},
      {reply(200, "[]"), "speak", "success: []", "request() does not judge the body"},
      {reply(400, R"({"error":"Unknown voice."})"), "speak", "Kestrune refused the request: Unknown voice..",
       "string error member, then the full stop even after one"},
      {reply(400, R"({"error":{"message":"input is empty"}})"), "speak",
       "Kestrune refused the request: input is empty.", "object error with a message"},
      {reply(400, R"({"error":"first","message":"second"})"), "speak", "Kestrune refused the request: first.",
       "error wins over message"},
      {reply(400, R"({"message":"  padded  "})"), "speak", "Kestrune refused the request:   padded  .",
       "a message from JSON is used as is, untrimmed"},
      {reply(400, R"({"error":{"code":3}})"), "speak", R"(Kestrune refused the request: {"error":{"code":3}}.)",
       "none of the three members: the raw text"},
      {reply(400, ""), "speak", "Kestrune refused the request: bad request.", "empty body"},
      {reply(400, " \r\n\t "), "speak", "Kestrune refused the request: bad request.", "only white space"},
      {reply(401, R"({"error":"unauthorized"})"), "speak", tokenRejected, "401 twice (queued and then the default)"},
      {reply(404, R"({"error":"not found"})"), "voice profiles",
       "This version of Kestrune does not support voice profiles yet. Update Kestrune to the latest version, then "
       "try again.",
       "404 names the feature, not the tool"},
      {reply(500, " \n Internal failure \n ", "text/plain"), "speak", "Kestrune returned HTTP 500: Internal failure.",
       "plain text trimmed"},
      {reply(503, ""), "speak", "Kestrune returned HTTP 503.", "no detail: no colon"},
      {reply(502, R"({"message":"upstream"})"), "speak", "Kestrune returned HTTP 502: upstream.", "JSON detail"},
      {reply(302, ""), "speak", "Kestrune returned HTTP 302.", "a redirect is not followed"},
      {reply(500, longText, "text/plain"), "speak",
       "Kestrune returned HTTP 500: " + std::string(299, 'a') + "\xEF\xBF\xBD.",
       "first 300 bytes only; the character cut at byte 300 becomes U+FFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Both a default and a queued reply are set, so a retry after a 401 gets the same reply again.
    // That is why only the 401 case expects two requests and every other case one.
    server.setDefault("POST", "/v1/speak", c.reply);
    server.enqueue("POST", "/v1/speak", c.reply);
    // The server keeps its log across the loop, so each case counts its requests as a difference.
    std::size_t before = server.received().size();
    auto result = client.request("POST", "/v1/speak", json{{"input", "x"}}, 30s, c.feature);
    EXPECT_EQ(messageOf(result), c.want);
    EXPECT_EQ(server.received().size() - before, c.reply.status == 401 ? 2u : 1u);
  }
}

// jsonObject adds a parse step on top of request: a 2xx body must parse as a JSON object, while a
// failed status keeps its status message.
TEST_F(SpeechClientTest, JSONObjectNeedsAnObjectBody) {
  struct Case {
    ScriptedReply reply;
    std::string want;
    const char* why;
  };
  const Case cases[] = {
      {reply(200, R"({"position":3})"), R"({"position":3})", "an object"},
      {reply(200, "[]"), "Kestrune returned an unreadable response.", "an array is not an object"},
      {reply(200, ""), "Kestrune returned an unreadable response.", "an empty body is unparsable"},
      {reply(200, "{\"a\":"), "Kestrune returned an unreadable response.", "truncated JSON"},
      {reply(500, "not json", "text/plain"), "Kestrune returned HTTP 500: not json.",
       "a failed status is reported by its status, not as unreadable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    server.enqueue("GET", "/v1/profiles", c.reply);
    auto result = client.jsonObject("GET", "/v1/profiles", std::nullopt, 30s, "voice profiles");
    // dump() gives compact JSON, so it can match the literal with no spaces.
    EXPECT_EQ(result ? result->dump() : result.error().message, c.want);
  }
}

TEST_F(SpeechClientTest, RetriesOnceAfter401WithAFreshlyReadDiscoveryFile) {
  // The app restarted: the first server rejects the old token, and by then
  // the file names the new server with a new token.
  TempDir otherHome;
  FakeSpeechServer restarted(otherHome.path(), "new-token");
  restarted.setDefault("GET", "/v1/voices", reply(200, R"({"voices":["v"]})"));
  const int restartedPort = restarted.port();
  // The handler rewrites the discovery file before answering 401. The client's re-read after the
  // 401 then finds the restarted server's port and token.
  server.setHandler("GET", "/v1/voices", [this, restartedPort](const ReceivedRequest&) {
    server.writeDiscovery(restartedPort, "new-token");
    return reply(401, R"({"error":"unauthorized"})");
  });

  auto result = client.request("GET", "/v1/voices", std::nullopt, 30s, "list_voices");
  ASSERT_TRUE(result) << messageOf(result);
  EXPECT_EQ(*result, R"({"voices":["v"]})");
  // One request to each server: the retry went only to the new port, with the new token.
  ASSERT_EQ(server.received().size(), 1u);
  ASSERT_EQ(restarted.received().size(), 1u) << "exactly two requests in all";
  EXPECT_EQ(restarted.received()[0].headers["authorization"], "Bearer new-token");
}

TEST_F(SpeechClientTest, A401OnTheRetryIsTheTokenMessage) {
  // Both replies are 401; the second request must carry what the second read
  // of the file says.
  std::atomic<int> calls{0};
  server.setHandler("GET", "/v1/voices", [this, &calls](const ReceivedRequest&) {
    // Only the first call rotates the token. The second 401 then ends the single retry, and the
    // second request's header shows the file was read again rather than the old token reused.
    if (calls++ == 0) server.writeDiscovery(server.port(), "rotated");
    return reply(401, "");
  });
  auto result = client.request("GET", "/v1/voices", std::nullopt, 30s, "list_voices");
  EXPECT_EQ(messageOf(result), tokenRejected);
  auto got = server.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].headers["authorization"], "Bearer test-token");
  EXPECT_EQ(got[1].headers["authorization"], "Bearer rotated");
}

TEST_F(SpeechClientTest, DiscoveryFileGoneAfterA401IsNotRunning) {
  server.setHandler("POST", "/v1/stop", [this](const ReceivedRequest&) {
    // Deleting the file inside the handler makes the re-read after the 401 fail. No second request
    // is sent, and the result is the not-running message, not the token message.
    std::filesystem::remove(server.discoveryPath());
    return reply(401, "");
  });
  EXPECT_EQ(messageOf(client.request("POST", "/v1/stop", std::nullopt, 30s, "stop_speaking")), notRunning);
  EXPECT_EQ(server.received().size(), 1u);
}

TEST_F(SpeechClientTest, FollowsANewPortAndTokenBetweenCalls) {
  server.enqueue("GET", "/v1/voices", reply(200, R"({"from":"first"})"));
  auto first = client.request("GET", "/v1/voices", std::nullopt, 30s, "list_voices");
  EXPECT_EQ(messageOf(first), R"(success: {"from":"first"})");

  TempDir otherHome;
  FakeSpeechServer restarted(otherHome.path(), "second-token");
  restarted.enqueue("GET", "/v1/voices", reply(200, R"({"from":"second"})"));
  // No 401 is involved: each call reads the discovery file afresh, so the second call reaches the
  // new port with the new token.
  server.writeDiscovery(restarted.port(), "second-token");
  auto second = client.request("GET", "/v1/voices", std::nullopt, 30s, "list_voices");
  EXPECT_EQ(messageOf(second), R"(success: {"from":"second"})");
  EXPECT_EQ(server.received().size(), 1u);
  ASSERT_EQ(restarted.received().size(), 1u);
  EXPECT_EQ(restarted.received()[0].headers["authorization"], "Bearer second-token");
}

TEST_F(SpeechClientTest, TransportFailuresBecomeUserMessages) {
  struct Case {
    std::optional<ScriptedReply> reply;  // none: nothing listens on the port in the file
    std::chrono::milliseconds timeout;
    std::string want;
    const char* why;
  };
  ScriptedReply silent;
  silent.neverAnswer = true;
  ScriptedReply dropped;
  dropped.dropConnection = true;
  ScriptedReply garbage;
  // A reply that is not HTTP at all. The transport's own error text comes back wrapped as
  // other(...).
  garbage.raw = "garbage\r\n\r\n";
  const Case cases[] = {
      {std::nullopt, 30s, notRunning, "connection refused"},
      {dropped, 30s, notRunning, "connection lost"},
      {silent, 1s, timedOut, "no reply within the time-out"},
      {garbage, 30s, R"(Could not reach Kestrune: other("Unsupported protocol"))", "any other failure, as other(...)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.reply) {
      // The file is rewritten every round, so a case never inherits the unused port written by the
      // refused-connection case.
      server.writeDiscovery(server.port(), server.token());
      server.enqueue("POST", "/v1/read", *c.reply);
    } else {
      server.writeDiscovery(unusedLoopbackPort(), server.token());
    }
    // The silent case uses a 1 s time-out so it fails fast with the time-out message instead of
    // waiting 30 s.
    auto result = client.request("POST", "/v1/read", json{{"input", "x"}}, c.timeout, "read_in_reader");
    EXPECT_EQ(messageOf(result), c.want);
  }
}

TEST_F(SpeechClientTest, NoDiscoveryFileMeansNoTraffic) {
  // With no discovery file, both request and jsonObject fail before connecting. Zero accepted
  // connections shows that neither call opened one.
  std::filesystem::remove(server.discoveryPath());
  EXPECT_EQ(messageOf(client.request("GET", "/v1/voices", std::nullopt, 30s, "list_voices")), notRunning);
  auto object = client.jsonObject("GET", "/v1/voices", std::nullopt, 30s, "list_voices");
  ASSERT_FALSE(object);
  EXPECT_EQ(object.error().message, notRunning);
  EXPECT_EQ(server.acceptedConnections(), 0u);
}

TEST_F(SpeechClientTest, AnUnencodableBodyFailsBeforeAnythingElse) {
  std::filesystem::remove(server.discoveryPath());  // would otherwise be the failure
  // NaN cannot be encoded as JSON, so encoding must fail before the discovery file is read. If the
  // file were read first, the missing file would give the not-running message instead.
  auto result = client.request("POST", "/v1/speak", json{{"input", "x"}, {"speed", std::nan("")}}, 30s, "speak");
  EXPECT_EQ(messageOf(result), "Unexpected error: could not encode the request");
  EXPECT_EQ(server.acceptedConnections(), 0u);
}

TEST(DiscoveryFileTest, LoadAcceptsOnlyAValidPortAndToken) {
  struct Case {
    std::optional<std::string> content;  // none: the path is a folder
    std::optional<int> wantPort;         // none: notRunning
    const char* why;
  };
  // A port is accepted when its number's integer part is in 1..65535: 8080.7 gives 8080, 1e3 gives
  // 1000, 0.9 gives 0 and fails. Large values must be range-checked before any narrowing:
  // 4294975576 minus 2^32 is 8280, and the 64-bit case minus 2^64 is 8296, both valid ports if
  // truncated. Strings, booleans and null are not numbers, and the token must be a non-empty
  // string.
  const Case cases[] = {
      {R"({"port":8080,"token":"abc"})", 8080, "plain"},
      {R"({"token":"abc","port":1,"pid":42,"version":"2.1"})", 1, "extra members are ignored; 1 is the lowest port"},
      {R"({"port":65535,"token":"abc"})", 65535, "highest port"},
      {R"({"port":8080.7,"token":"abc"})", 8080, "integer part of a fraction"},
      {R"({"port":65535.9,"token":"abc"})", 65535, "integer part still in range"},
      {R"({"port":1e3,"token":"abc"})", 1000, "exponent form"},
      {R"({"port":0,"token":"abc"})", std::nullopt, "port 0"},
      {R"({"port":0.9,"token":"abc"})", std::nullopt, "integer part 0"},
      {R"({"port":-1,"token":"abc"})", std::nullopt, "negative"},
      {R"({"port":65536,"token":"abc"})", std::nullopt, "above the range"},
      {R"({"port":4294975576,"token":"abc"})", std::nullopt, "huge: must not wrap to 8280"},
      {R"({"port":18446744073709559912,"token":"abc"})", std::nullopt, "beyond 64 bits"},
      {R"({"port":1e300,"token":"abc"})", std::nullopt, "huge double"},
      {R"({"port":"8080","token":"abc"})", std::nullopt, "port as a string"},
      {R"({"port":true,"token":"abc"})", std::nullopt, "a boolean is not a number"},
      {R"({"port":null,"token":"abc"})", std::nullopt, "null port"},
      {R"({"token":"abc"})", std::nullopt, "no port"},
      {R"({"port":8080,"token":""})", std::nullopt, "empty token"},
      {R"({"port":8080,"token":42})", std::nullopt, "token not a string"},
      {R"({"port":8080})", std::nullopt, "no token"},
      {R"([{"port":8080,"token":"abc"}])", std::nullopt, "an array at the top"},
      {R"("text")", std::nullopt, "a string at the top"},
      {"", std::nullopt, "empty file"},
      {R"({"port":8080,"tok)", std::nullopt, "truncated"},
      {R"({"port":8080,"token":"abc"} x)", std::nullopt, "trailing text"},
      {"{\"port\":8080,\"token\":\"\xFF\"}", std::nullopt, "invalid UTF-8"},
      {std::nullopt, std::nullopt, "a folder where the file should be"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::string path = dir / "speech-server.json";
    // remove_all clears either the file or the folder left by the previous case before this case
    // writes its own.
    std::filesystem::remove_all(path);
    if (c.content) {
      writeFile(path, *c.content);
    } else {
      std::filesystem::create_directory(path);
    }
    auto connection = DiscoveryFile::load(path);
    if (c.wantPort) {
      ASSERT_TRUE(connection) << connection.error().message;
      EXPECT_EQ(connection->port, *c.wantPort);
      EXPECT_EQ(connection->token, "abc");
    } else {
      // gtest evaluates a streamed message only when the assertion fails. So connection->port is
      // read only on an unexpected success, when a value is present.
      ASSERT_FALSE(connection) << "port " << connection->port;
      EXPECT_EQ(connection.error().message, notRunning);
    }
  }
  // A path that does not exist also reads as not running.
  auto missing = DiscoveryFile::load(dir / "absent.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, notRunning);
}

TEST(DiscoveryFileTest, DefaultPathIsInTheDataHome) {
  struct Case {
    std::optional<std::string> xdg;
    std::string want;
    const char* why;
  };
  TempDir home;
  const Case cases[] = {
      {home / "xdg", home / "xdg/Kestrune/speech-server.json", "XDG_DATA_HOME when absolute"},
      {std::nullopt, home / ".local/share/Kestrune/speech-server.json", "else ~/.local/share"},
      {"relative/xdg", home / ".local/share/Kestrune/speech-server.json", "a relative XDG_DATA_HOME is ignored"},
  };
  // HOME and XDG_DATA_HOME are changed for the whole process, so they are saved here and restored
  // at the end. Only EXPECT is used in between, so the restore is always reached.
  std::optional<std::string> oldHome, oldXDG;
  if (const char* v = std::getenv("HOME")) oldHome = v;
  if (const char* v = std::getenv("XDG_DATA_HOME")) oldXDG = v;
  ::setenv("HOME", home.path().c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.xdg) {
      ::setenv("XDG_DATA_HOME", c.xdg->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    EXPECT_EQ(wire::discoveryFilePath(), c.want);
  }
  oldHome ? ::setenv("HOME", oldHome->c_str(), 1) : ::unsetenv("HOME");
  oldXDG ? ::setenv("XDG_DATA_HOME", oldXDG->c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
}

TEST(ServerMessageTest, JSONMembersOrTheFirst300BytesRepaired) {
  struct Case {
    std::string body;
    std::optional<std::string> want;
    const char* why;
  };
  const std::string cut = std::string(299, 'a') + "\xE2\x82\xAC";  // euro sign split at byte 300
  // The lookup order is: a string error member, then a string error.message, then a string
  // top-level message. An empty string still counts as a message. Any other shape falls back to
  // the raw text, trimmed, cut to 300 bytes, with broken UTF-8 replaced by U+FFFD. nullopt means
  // nothing is left to report.
  const Case cases[] = {
      {R"({"error":"e"})", "e", "string error"},
      {R"({"error":{"message":"m"}})", "m", "nested message"},
      {R"({"error":{"message":5},"message":"outer"})", "outer", "nested message not a string: outer message"},
      {R"({"error":5,"message":"outer"})", "outer", "error neither string nor object"},
      {R"({"error":""})", "", "an empty string member is still the message"},
      {R"({"other":"x"})", R"({"other":"x"})", "no member found: raw text"},
      {R"(["error"])", R"(["error"])", "not an object: raw text"},
      {"  plain text\n", "plain text", "trimmed"},
      {"\xE3\x80\x80wide\xE2\x80\xA8", "wide", "Unicode white space and line separators trimmed"},
      {"", std::nullopt, "nothing"},
      {" \n\t", std::nullopt, "only white space"},
      {std::string(400, 'b'), std::string(300, 'b'), "cut at 300 bytes"},
      {cut, std::string(299, 'a') + "\xEF\xBF\xBD", "cut inside a character"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte", "invalid bytes repaired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(SpeechClient::serverMessage(c.body), c.want);
  }
}

}  // namespace
}  // namespace kestrune::test
