// Tool calls through the built binary at the protocol level: which queue a
// call runs on, silence after a cancellation, progress notifications.
#include "FakeRenderer.hpp"
#include "FakeSpeechServer.hpp"
#include "KestruneCommon/Files.hpp"
#include "Json.hpp"
#include "McpProcess.hpp"
#include "TempDir.hpp"

#include <gtest/gtest.h>

#include <future>

namespace kestrune::test {
namespace {

using namespace std::chrono_literals;

// Returns the id as JSON text, so the string id q1 reads as "\"q1\"" while the number 42 reads as
// 42. A missing line or a message without an id gives a placeholder that fails the comparison with
// a readable message.
std::string idOf(const std::optional<std::string>& line) {
  if (!line) return "<no line>";
  auto message = parseJSONObject(*line);
  if (!message || !message->contains("id")) return "<not a reply: " + *line + ">";
  return message->at("id").dump();
}

/// A speech server whose replies on chosen routes wait until the test lets
/// them go.
class HeldRepliesTest : public ::testing::Test {
 protected:
  // The process runs with the temporary home and completes the initialize handshake before any
  // test sends a tool call.
  HeldRepliesTest() {
    McpProcessOptions options;
    options.home = home.path();
    mcp = std::make_unique<McpProcess>(options);
    mcp->initialize();
  }
  // Releases any held handlers before the members are torn down, so no handler is left waiting on
  // released.
  ~HeldRepliesTest() override { letGo(); }

  // The handler captures its own copy of the shared future. Every request on this route blocks
  // until letGo, then gets body as its reply.
  void hold(const std::string& method, const std::string& path, std::string body = "{}") {
    speech.setHandler(method, path, [released = released, body](const ReceivedRequest&) {
      released.wait();
      ScriptedReply reply;
      reply.body = body;
      return reply;
    });
  }
  void letGo() {
    // The flag stops a second set_value, which std::promise would reject with an exception once
    // the value is already satisfied.
    if (!let) release.set_value();
    let = true;
  }
  std::vector<std::string> paths() {
    std::vector<std::string> found;
    for (const auto& request : speech.received()) found.push_back(request.path);
    return found;
  }

  TempDir home;
  std::promise<void> release;
  // Initialized from release, which works only because release is declared before released.
  std::shared_future<void> released = release.get_future().share();
  bool let = false;
  FakeSpeechServer speech{home / ".local/share"};
  std::unique_ptr<McpProcess> mcp;
};

TEST_F(HeldRepliesTest, SpeechToolsWaitForEachOtherAndNothingElseDoes) {
  // q1 is held at the server. Waiting for its request makes sure q1 has started before q2 and stop
  // are sent.
  hold("POST", "/v1/queue", R"({"position":1})");
  mcp->send(McpProcess::toolCall("q1", "queue_speech", R"({"text":"first"})"));
  ASSERT_TRUE(speech.waitForRequests(1));
  mcp->send(McpProcess::toolCall("q2", "queue_speech", R"({"text":"second"})"));
  mcp->send(McpProcess::toolCall("stop", "stop_speaking"));

  EXPECT_EQ(idOf(mcp->readLine()), R"("stop")") << "stop_speaking runs while the speech queue is busy";
  // q2 sits behind q1 in the speech queue, so only the stop request has reached the server besides
  // q1.
  EXPECT_EQ(paths(), (std::vector<std::string>{"/v1/queue", "/v1/stop"})) << "q2 has not started";

  letGo();
  EXPECT_EQ(idOf(mcp->readLine()), R"("q1")");
  EXPECT_EQ(idOf(mcp->readLine()), R"("q2")");
  EXPECT_EQ(paths(), (std::vector<std::string>{"/v1/queue", "/v1/stop", "/v1/queue"}));
}

TEST_F(HeldRepliesTest, ACancelledCallIsNeverAnsweredAndOthersAre) {
  hold("GET", "/v1/voices");
  // Three held list_voices calls are sent: id 42 as a number, "42" as a string, and "slow".
  mcp->send(R"({"jsonrpc":"2.0","id":42,"method":"tools/call","params":{"name":"list_voices"}})");
  mcp->send(McpProcess::toolCall("42", "list_voices"));
  mcp->send(McpProcess::toolCall("slow", "list_voices"));
  ASSERT_TRUE(speech.waitForRequests(3));

  // 42.0 is the number 42, not the string "42".
  mcp->send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":42.0,"reason":"x"}})");
  mcp->send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"slow"}})");
  mcp->send(McpProcess::toolCall("other", "list_profiles"));
  EXPECT_EQ(idOf(mcp->readLine()), R"("other")") << "other calls are unaffected";

  letGo();
  mcp->closeInput();  // the drain lets the held calls finish before the exit
  auto rest = mcp->readAll();
  // After the release, exactly one line remains: the reply to "42". The two cancelled calls stay
  // silent.
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(idOf(rest[0]), R"("42")");
  EXPECT_EQ(mcp->wait(), 0);
}

/// A renderer that prints progress lines beside a copy of the helper.
class ProgressTest : public ::testing::Test {
 protected:
  ProgressTest() {
    EXPECT_TRUE(createDirectories(home / "app"));
    writeFile(home / "Novel.epub", "a book");
    FakeRendererScript script;
    script.stderrChunks = FakeRendererScript::lines(
        {"ch 1/4 50%", "ch 1/4 50%", "noise", "ch 2/4 0%", "ch 1/4 10%", "Last | ch 3/4 100%"});
    FakeRenderer::install(home / "app", script);
    McpProcessOptions options;
    // The process runs from a copy of the helper placed in app beside the installed fake renderer.
    options.binary = FakeRenderer::copyHelperBeside(home / "app");
    options.home = home.path();
    mcp = std::make_unique<McpProcess>(options);
    mcp->initialize();
  }

  /// Every line up to and including the reply to `id`.
  std::vector<std::string> callWithMeta(const std::string& id, const std::string& meta) {
    // The meta text is spliced in raw, so each case must supply valid JSON. The string id is
    // quoted in the request.
    mcp->send(R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"tools/call","params":{"name":"create_audiobook",)"
              R"("arguments":{"file":")" + home / "Novel.epub" + R"("},"_meta":)" + meta + "}}");
    std::vector<std::string> lines;
    while (auto line = mcp->readLine()) {
      lines.push_back(*line);
      // Stops at the reply to this id. If the stream ends first, the lines read so far are
      // returned.
      if (idOf(line) == "\"" + id + "\"") break;
    }
    return lines;
  }

  static std::string progress(const std::string& token, const std::string& progressText, const std::string& message) {
    // Keys appear in alphabetical order and the token is inserted as raw JSON, because
    // notifications are compared as exact text.
    return R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":")" + message +
           R"(","progress":)" + progressText + R"(,"progressToken":)" + token + R"(,"total":100}})";
  }

  TempDir home;
  std::unique_ptr<McpProcess> mcp;
};

TEST_F(ProgressTest, ProgressGoesToTheClientsTokenBeforeTheResult) {
  struct Case {
    std::string meta;
    std::string token;  // JSON text as echoed; empty: no notifications
    const char* why;
  };
  const Case cases[] = {
      {R"({"progressToken":"tok"})", R"("tok")", "string token"},
      {R"({"progressToken":7})", "7", "number token"},
      {R"({"progressToken":2.5,"other":1})", "2.5", "fractional token"},
      {R"({"progressToken":{"a":1}})", "", "object token: no progress"},
      {R"({"progressToken":false})", "", "boolean token: no progress"},
      {R"({})", "", "no token"},
  };
  int call = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::string id = "book" + std::to_string(++call);
    auto lines = callWithMeta(id, c.meta);
    ASSERT_FALSE(lines.empty());
    // Every line before the final reply is a notification.
    std::vector<std::string> notifications(lines.begin(), lines.end() - 1);
    std::vector<std::string> want;
    if (!c.token.empty())
      want = {progress(c.token, "12.5", "ch 1/4 50%"), progress(c.token, "25", "ch 2/4 0%"),
              progress(c.token, "75", "Last")};
    EXPECT_EQ(notifications, want);
    auto reply = parseJSONObject(lines.back());
    ASSERT_TRUE(reply.has_value());
    // Even with an unusable token or none at all, the call itself must succeed.
    EXPECT_EQ(reply->at("result").at("isError"), false) << lines.back();
  }
}

}  // namespace
}  // namespace kestrune::test
