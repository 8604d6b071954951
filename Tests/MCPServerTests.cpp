// The server in-process: request keys, tool results, and how tool calls are
// queued, answered and silenced, against a speech server whose replies the
// test holds back.
#include "MCPServer.hpp"

#include "ProcessRunner.hpp"
#include "SpeechClient.hpp"
#include "TempDir.hpp"
#include "ToolRunner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <set>

namespace kestrune::test {
namespace {

using namespace std::chrono_literals;

// key maps a JSON id to text: "s:" plus the string, or "n:" plus the number in plain decimal
// digits. So 42 and 42.0 share "n:42", while the string "42" stays "s:42". Null, booleans, arrays
// and objects give no key.
TEST(MCPServerKeyTests, KeysTellStringsFromNumbersAndEqualNumbersMeet) {
  struct Case {
    json id;
    std::optional<std::string> want;
    const char* why;
  };
  // 2^60 is exact as a double, so its double and integer forms must meet at one key. 1e20 and
  // uint64 max must be written out in digits rather than in exponent form.
  const Case cases[] = {
      {"abc", "s:abc", "string"},
      {"42", "s:42", "a string of digits stays a string"},
      {"", "s:", "empty string"},
      {42, "n:42", "integer"},
      {42.0, "n:42", "integral double like the integer"},
      {-7, "n:-7", "negative"},
      {-0.0, "n:0", "negative zero is zero"},
      {1.5, "n:1.5", "fraction"},
      {0.1, "n:0.1", "shortest text"},
      {std::numeric_limits<std::uint64_t>::max(), "n:18446744073709551615", "beyond int64"},
      {1e20, "n:100000000000000000000", "large integral double as plain digits"},
      {std::ldexp(1.0, 60), "n:1152921504606846976", "2^60 as a double: exact digits, like the integer"},
      {std::int64_t(1) << 60, "n:1152921504606846976", "2^60 as an integer"},
      {nullptr, std::nullopt, "null"},
      {true, std::nullopt, "boolean"},
      {json::array({1}), std::nullopt, "array"},
      {json::object(), std::nullopt, "object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(MCPServer::key(c.id), c.want);
  }
  // Parsed text reaches the same key whichever way the number was written.
  EXPECT_EQ(MCPServer::key(*parseJSON("42")), MCPServer::key(*parseJSON("42.0")));
  // 4.2e1 is 42 and 5e-1 is 0.5, so exponent spelling and plain spelling reach the same key.
  EXPECT_EQ(MCPServer::key(*parseJSON("4.2e1")), MCPServer::key(*parseJSON("42")));
  EXPECT_EQ(MCPServer::key(*parseJSON("0.5")), MCPServer::key(*parseJSON("5e-1")));
}

// A string becomes a success and a ToolError becomes isError true; each is a single text item in
// content.
TEST(MCPServerKeyTests, ToolResultCarriesOneTextItem) {
  EXPECT_EQ(encodeJSON(MCPServer::toolResult(std::string("done: /tmp/a.wav"))),
            R"({"content":[{"text":"done: /tmp/a.wav","type":"text"}],"isError":false})");
  EXPECT_EQ(encodeJSON(MCPServer::toolResult(ToolError("It \"failed\"."))),
            R"({"content":[{"text":"It \"failed\".","type":"text"}],"isError":true})");
}

/// Answers every request with 200 "{}" unless its path is held; a held
/// request waits until its path is let go.
class GateTransport final : public HTTPTransport {
 public:
  Expected<HTTPResponse, TransportError> send(const HTTPRequest& request) const override {
    std::string path = request.url.substr(request.url.find('/', std::string("http://").size()));
    std::unique_lock<std::mutex> guard(lock_);
    // The request is recorded and waiters are woken before blocking, so waitForRequests sees even
    // a held request. The wait below releases lock_, so hold and letGo from other threads still
    // run.
    paths_.push_back(path);
    changed_.notify_all();
    changed_.wait(guard, [&] { return held_.count(path) == 0; });
    return HTTPResponse{200, "{}"};
  }

  void hold(const std::string& path) {
    std::lock_guard<std::mutex> guard(lock_);
    held_.insert(path);
  }
  void letGo(const std::string& path) {
    std::lock_guard<std::mutex> guard(lock_);
    held_.erase(path);
    changed_.notify_all();
  }
  /// Waits until `count` requests arrived; returns their paths.
  std::vector<std::string> waitForRequests(std::size_t count) const {
    std::unique_lock<std::mutex> guard(lock_);
    // Gives up after 20 seconds and returns whatever arrived, which may be fewer than count.
    changed_.wait_for(guard, 20s, [&] { return paths_.size() >= count; });
    return paths_;
  }
  std::vector<std::string> paths() const {
    std::lock_guard<std::mutex> guard(lock_);
    return paths_;
  }

 private:
  // These members are mutable because send is a const override that must still record each request
  // and block on the condition.
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  mutable std::vector<std::string> paths_;  // guarded by lock_
  std::set<std::string> held_;              // guarded by lock_
};

/// The lines the server wrote, in order.
class CapturedOutput {
 public:
  void write(const std::string& line) {
    std::lock_guard<std::mutex> guard(lock_);
    lines_.push_back(line);
    changed_.notify_all();
  }
  std::vector<std::string> waitForLines(std::size_t count) {
    std::unique_lock<std::mutex> guard(lock_);
    // Like GateTransport::waitForRequests, it returns after 20 seconds even if fewer lines came.
    changed_.wait_for(guard, 20s, [&] { return lines_.size() >= count; });
    return lines_;
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;  // guarded by lock_
};

class MCPServerCallTest : public ::testing::Test {
 protected:
  MCPServerCallTest() {
    // The config file points SpeechClient at port 9, but every request goes through the
    // GateTransport rather than the network.
    writeFile(home / "speech-server.json", R"({"port":9,"token":"t"})");
    auto transport = std::make_unique<GateTransport>();
    // gate keeps a raw pointer taken before the transport's ownership moves into the SpeechClient.
    gate = transport.get();
    auto client = std::make_shared<SpeechClient>(home / "speech-server.json", std::move(transport));
    auto runner = std::make_shared<ToolRunner>(client, home / "Kestrune", std::make_shared<SystemProcessRunner>(),
                                               home.path(), ToolRunner::Clock{}, 200ms);
    server = std::make_unique<MCPServer>(runner, [this](const std::string& line) { output.write(line); });
    // The initialize reply is awaited so that the output holds exactly one line before any test
    // step, which answeredIds skips.
    server->handle(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
    output.waitForLines(1);
  }
  // All three paths are let go so held requests return. The server, destroyed after this body, can
  // then finish its calls instead of blocking.
  ~MCPServerCallTest() override {
    gate->letGo("/v1/voices");
    gate->letGo("/v1/profiles");
    gate->letGo("/v1/queue");
  }

  void call(const std::string& id, const std::string& tool, const std::string& arguments = "{}") {
    server->handle(R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"tools/call","params":{"name":")" + tool +
                   R"(","arguments":)" + arguments + "}}");
  }
  void cancel(const std::string& id) {
    server->handle(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":")" + id + R"("}})");
  }
  /// The ids of the tool results written after the initialize reply.
  std::vector<std::string> answeredIds() {
    std::vector<std::string> ids;
    auto lines = output.lines();
    // Starts at 1 to skip the initialize reply. Each later line must carry a string id, since
    // get<std::string> is used.
    for (std::size_t i = 1; i < lines.size(); ++i) ids.push_back(parseJSON(lines[i])->at("id").get<std::string>());
    return ids;
  }

  TempDir home;
  CapturedOutput output;
  GateTransport* gate = nullptr;
  std::unique_ptr<MCPServer> server;  // destroyed first: waits for its calls
};

// q1 and q2 use the speech queue, which runs one call at a time, so q2 cannot start while q1's
// /v1/queue request is held. list_voices runs separately and answers first; two lines are the
// initialize reply plus v.
TEST_F(MCPServerCallTest, SpeechCallsRunOneAtATimeWhileOtherToolsGoAhead) {
  gate->hold("/v1/queue");
  call("q1", "queue_speech", R"({"text":"first"})");
  call("q2", "queue_speech", R"({"text":"second"})");
  call("v", "list_voices");

  auto lines = output.waitForLines(2);
  EXPECT_EQ(answeredIds(), std::vector<std::string>{"v"}) << "list_voices ran while the speech queue was busy";
  // q1 reaches the gate on the speech queue's own thread, maybe after v's answer.
  const auto queueRequests = [&] {
    const auto paths = gate->paths();
    return std::count(paths.begin(), paths.end(), "/v1/queue");
  };
  EXPECT_TRUE(waitUntil([&] { return queueRequests() >= 1; })) << "q1 never reached the app";
  auto queued = gate->paths();
  // Exactly one /v1/queue request while the path is held shows that q2 waits for q1. After letGo,
  // four lines are initialize, v, q1 and q2, in queue order.
  EXPECT_EQ(std::count(queued.begin(), queued.end(), "/v1/queue"), 1) << "q2 waits for q1";

  gate->letGo("/v1/queue");
  output.waitForLines(4);
  EXPECT_EQ(answeredIds(), (std::vector<std::string>{"v", "q1", "q2"}));
}

TEST_F(MCPServerCallTest, CancelledCallIsNeverAnsweredAndOthersAre) {
  gate->hold("/v1/voices");
  call("slow", "list_voices");
  // The cancellation is sent only after the call's request reached the gate, so it hits a call
  // that is running.
  gate->waitForRequests(1);
  cancel("nobody");  // not in flight: nothing happens
  cancel("slow");
  call("other", "list_profiles");
  output.waitForLines(2);
  EXPECT_EQ(answeredIds(), std::vector<std::string>{"other"});

  gate->letGo("/v1/voices");
  // drain waits for the cancelled call to end, so the check below sees every line it could have
  // written.
  server->drain(std::nullopt);
  EXPECT_EQ(answeredIds(), std::vector<std::string>{"other"}) << "no line for the cancelled call";
}

// Two calls share the id "dup" and the cancellation goes to the later one, so exactly one "dup"
// line, from the first call, is written.
TEST_F(MCPServerCallTest, ReusedIdLetsACancellationReachOnlyTheLaterCall) {
  gate->hold("/v1/voices");
  call("dup", "list_voices");
  call("dup", "list_voices");
  gate->waitForRequests(2);
  cancel("dup");
  gate->letGo("/v1/voices");
  server->drain(std::nullopt);
  EXPECT_EQ(answeredIds(), std::vector<std::string>{"dup"}) << "the first call answers, the later one is silent";
}

TEST_F(MCPServerCallTest, ACallThatEndsLeavesTheEntryOfALaterCallWithItsId) {
  gate->hold("/v1/voices");
  gate->hold("/v1/profiles");
  call("dup", "list_voices");
  call("dup", "list_profiles");
  gate->waitForRequests(2);
  // The first call ends while the later one, under the same id, still runs;
  // its end must not take the later call's entry with it.
  gate->letGo("/v1/voices");
  // The first call's answer is the second line. Had its end removed the "dup" entry, the cancel
  // would miss the later call and a second "dup" line would appear.
  output.waitForLines(2);
  cancel("dup");
  gate->letGo("/v1/profiles");
  server->drain(std::nullopt);
  EXPECT_EQ(answeredIds(), std::vector<std::string>{"dup"}) << "the cancellation reached the later call";
}

TEST_F(MCPServerCallTest, DrainStopsWaitingAtItsTimeOut) {
  gate->hold("/v1/voices");
  call("held", "list_voices");
  gate->waitForRequests(1);
  auto start = std::chrono::steady_clock::now();
  // drain(300ms) returns after about 300ms, with 250ms allowing clock slack, while the call is
  // still held. The call is not stopped: it answers once let go and drained again.
  server->drain(300ms);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 10s);
  EXPECT_TRUE(answeredIds().empty());

  gate->letGo("/v1/voices");
  server->drain(30s);
  EXPECT_EQ(answeredIds(), std::vector<std::string>{"held"});
}

TEST_F(MCPServerCallTest, ArgumentsThatAreNoObjectAreAnsweredAtOnceWithoutRunning) {
  for (const char* arguments : {R"("x")", "null", "[]", "3"}) {
    SCOPED_TRACE(arguments);
    auto before = output.lines().size();
    call("bad", "list_voices", arguments);
    auto lines = output.lines();
    // Non-object arguments are rejected inside handle itself, so the reply is already written when
    // handle returns. The gate seeing no paths afterwards shows the tool never ran.
    ASSERT_EQ(lines.size(), before + 1) << "answered before handle returned";
    EXPECT_EQ(lines.back(),
              R"({"id":"bad","jsonrpc":"2.0","result":{"content":[{"text":"Invalid arguments: arguments must be )"
              R"(an object","type":"text"}],"isError":true}})");
  }
  server->drain(30s);
  EXPECT_TRUE(gate->paths().empty()) << "the tool never ran";
}

}  // namespace
}  // namespace kestrune::test
