// How the built binary starts and ends: end of input, signals, the drain of
// running calls, a client that stops reading, and where it looks for the app.
#include "Errors.hpp"
#include "FakeRenderer.hpp"
#include "FakeSpeechServer.hpp"
#include "KestruneCommon/Files.hpp"
#include "Json.hpp"
#include "McpProcess.hpp"
#include "ProtocolSession.hpp"
#include "TempDir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <unistd.h>

namespace kestrune::test {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// ping1 and pong1 are compared byte for byte; the reply's keys come out in the order id, jsonrpc,
// result.
const std::string ping1 = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
const std::string pong1 = R"({"id":1,"jsonrpc":"2.0","result":{}})";

// Closing input before any request must end the process with status 0, with no reply lines and
// nothing on stderr, not even the "client initialized" notice.
TEST(LifecycleTests, InputAtEndFromTheStartExitsQuietly) {
  TempDir home;
  McpProcess mcp({.home = home.path()});
  mcp.closeInput();
  EXPECT_EQ(mcp.wait(), 0);
  EXPECT_TRUE(mcp.readAll().empty());
  EXPECT_EQ(mcp.stderrText(), "");
}

TEST(LifecycleTests, LinesEndInLFOrCRLFAndTheLastNeedsNeither) {
  TempDir home;
  McpProcess mcp({.home = home.path()});
  // Three pings go out in one write: the first ends in CRLF, the second in LF, and the third has
  // no terminator and ends only because input closes next. All three string ids must come back in
  // order.
  mcp.sendRaw(R"({"jsonrpc":"2.0","id":"crlf","method":"ping"})"
              "\r\n" R"({"jsonrpc":"2.0","id":"lf","method":"ping"})"
              "\n" R"({"jsonrpc":"2.0","id":"last","method":"ping"})");
  mcp.closeInput();
  EXPECT_EQ(mcp.readAll(), (std::vector<std::string>{R"({"id":"crlf","jsonrpc":"2.0","result":{}})",
                                                     R"({"id":"lf","jsonrpc":"2.0","result":{}})",
                                                     R"({"id":"last","jsonrpc":"2.0","result":{}})"}));
  EXPECT_EQ(mcp.wait(), 0);
}

/// A speech server whose voice list never comes, and a session with one
/// list_voices call stuck on it.
class StuckCallTest : public ::testing::Test {
 protected:
  StuckCallTest() {
    ScriptedReply never;
    never.neverAnswer = true;
    speech.setDefault("GET", "/v1/voices", never);
    mcp.initialize();
  }

  void startStuckCall() {
    mcp.send(McpProcess::toolCall("stuck", "list_voices"));
    ASSERT_TRUE(speech.waitForRequests(1));
  }

  TempDir home;
  FakeSpeechServer speech{home / ".local/share"};
  McpProcess mcp{{.home = home.path()}};
};

TEST_F(StuckCallTest, TerminationSignalsEndAtOnceWithStatusZero) {
  std::size_t calls = 0;
  // The speech server is shared and its request count keeps growing, so calls is incremented
  // before each wait: the first pass waits for 1 request and the third for 3.
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signo));
    McpProcess other({.home = home.path()});
    other.initialize();
    other.send(McpProcess::toolCall("stuck", "list_voices"));
    ASSERT_TRUE(speech.waitForRequests(++calls));
    // The signal arrives while list_voices hangs. Status 0 within 10 seconds, with no reply line,
    // shows that the call is abandoned rather than drained.
    other.signal(signo);
    auto start = Steady::now();
    EXPECT_EQ(other.wait(), 0);
    EXPECT_LT(Steady::now() - start, 10s) << "the running call is not waited for";
    EXPECT_TRUE(other.readAll().empty()) << "no response for the running call";
    // Only the initialize notice reaches stderr, so ending by signal is not reported as an error.
    EXPECT_EQ(other.stderrText(), "kestrune-mcp: client initialized\n");
  }
}

TEST_F(StuckCallTest, EndOfInputGivesARunningCallTwoSeconds) {
  startStuckCall();
  auto start = Steady::now();
  mcp.closeInput();
  EXPECT_EQ(mcp.wait(), 0);
  auto waited = Steady::now() - start;
  // The drain lasts about two seconds; 1900ms leaves slack for timer rounding. After the drain the
  // stuck call is dropped without a reply.
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, 15s);
  EXPECT_TRUE(mcp.readAll().empty());
}

TEST_F(StuckCallTest, ASignalDuringTheDrainEndsItAtOnce) {
  startStuckCall();
  mcp.closeInput();
  // SIGTERM comes after closeInput, that is, during the drain, and must cut the drain short.
  mcp.signal(SIGTERM);
  auto start = Steady::now();
  EXPECT_EQ(mcp.wait(), 0);
  // Sooner than the drain's two seconds (ThreadSanitizer adds a second at exit).
  EXPECT_LT(Steady::now() - start, 1900ms);
  EXPECT_TRUE(mcp.readAll().empty());
}

// A profiles reply delayed by 700ms ends inside the two-second drain, so its answer is still
// written after input closes. Only the presence of isError is checked, not its value.
TEST(LifecycleTests, EndOfInputWaitsForACallThatEndsSoon) {
  TempDir home;
  FakeSpeechServer speech{home / ".local/share"};
  ScriptedReply slow;
  slow.body = R"({"profiles":[]})";
  slow.delay = 700ms;
  speech.setDefault("GET", "/v1/profiles", slow);
  McpProcess mcp({.home = home.path()});
  mcp.initialize();
  mcp.send(McpProcess::toolCall("soon", "list_profiles"));
  ASSERT_TRUE(speech.waitForRequests(1));
  mcp.closeInput();
  auto lines = mcp.readAll();
  ASSERT_EQ(lines.size(), 1u);
  auto reply = parseJSONObject(lines[0]);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->at("id"), "soon");
  EXPECT_TRUE(reply->at("result").contains("isError"));
  EXPECT_EQ(mcp.wait(), 0);
}

TEST(LifecycleTests, AClientThatStopsReadingDoesNotStopTheServer) {
  TempDir home;
  McpProcess mcp({.home = home.path()});
  mcp.send(ping1);
  ASSERT_EQ(mcp.readLine(), pong1);
  mcp.closeOutput();
  // After closeOutput every reply write fails. The notification that follows, and the notice it
  // produces on stderr, show that input is still read. wait(100ms) returning no value shows the
  // process still runs.
  for (int i = 0; i < 50; ++i) mcp.send(ping1);  // each reply fails to write
  mcp.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_TRUE(waitUntil([&] { return mcp.stderrText().find("client initialized") != std::string::npos; }))
      << "lines after the failed writes are still handled";
  EXPECT_FALSE(mcp.wait(100ms).has_value()) << "still running";
  mcp.closeInput();
  EXPECT_EQ(mcp.wait(), 0);
  EXPECT_EQ(mcp.stderrText(), "kestrune-mcp: client initialized\n");
}

// The binary is reached through a symlink in bin, while the fake renderer sits in app beside the
// copied helper. create_audiobook succeeds only if the link is resolved before the app is looked
// for, and "finished" in the reply shows the render ran.
TEST(LifecycleTests, TheAppIsLookedForBesideTheRealExecutableNotTheLink) {
  TempDir home;
  ASSERT_TRUE(createDirectories(home / "app"));
  ASSERT_TRUE(createDirectories(home / "bin"));
  writeFile(home / "Novel.epub", "a book");
  FakeRenderer::install(home / "app", {});
  std::string helper = FakeRenderer::copyHelperBeside(home / "app");
  ASSERT_EQ(::symlink(helper.c_str(), (home / "bin/kestrune-mcp").c_str()), 0);

  McpProcess mcp({.binary = home / "bin/kestrune-mcp", .home = home.path()});
  mcp.initialize();
  mcp.send(McpProcess::toolCall("book", "create_audiobook", R"({"file":")" + home / "Novel.epub" + R"("})"));
  auto line = mcp.readLine();
  ASSERT_TRUE(line.has_value());
  auto reply = parseJSONObject(*line);
  ASSERT_TRUE(reply.has_value()) << *line;
  EXPECT_EQ(reply->at("result").at("isError"), false) << *line;
  EXPECT_NE(line->find("finished"), std::string::npos) << *line;
}

}  // namespace
}  // namespace kestrune::test
