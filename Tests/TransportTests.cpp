// CurlTransport against a real socket server on 127.0.0.1.
#include "CurlTransport.hpp"
#include "FakeSpeechServer.hpp"
#include "TempDir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// Sets (or unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class TransportTest : public ::testing::Test {
 protected:
  HTTPRequest request(const std::string& method, const std::string& path,
                      std::chrono::milliseconds timeout = 20s) const {
    return server.authorizedRequest(method, path, timeout);
  }

  TempDir home;
  FakeSpeechServer server{home / "data"};
  CurlTransport transport;
};

TEST_F(TransportTest, NothingListeningIsRefusedAtOnce) {
  HTTPRequest r = request("GET", "/v1/voices", 30s);
  r.url = "http://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/v1/voices";
  auto start = Clock::now();
  auto result = transport.send(r);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), TransportError::connectionRefused()) << result.error().describe();
  EXPECT_LT(Clock::now() - start, 10s) << "a refused connection must not wait for the time-out";
}

TEST_F(TransportTest, SilentOrSlowServersTimeOutWithinTheLimit) {
  struct Case {
    ScriptedReply reply;
    std::chrono::milliseconds timeout;
    const char* why;
  };
  ScriptedReply silent;
  silent.neverAnswer = true;
  ScriptedReply headersOnly;
  headersOnly.stallAfterHeaders = true;
  ScriptedReply trickle;
  trickle.body = std::string(200, 'x');
  trickle.trickleInterval = 50ms;  // 10 s in all, data arriving all the while
  ScriptedReply late;
  late.delay = 20s;
  const Case cases[] = {
      {silent, 1s, "accepts, reads the request, never answers"},
      {headersOnly, 1s, "sends the headers, then stalls in the body"},
      {trickle, 1s, "keeps sending slowly past the limit: the limit is for the whole exchange"},
      {late, 1s, "answers only after the limit"},
      {silent, 0s, "a zero time-out expires at once instead of meaning no limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    server.enqueue("POST", "/v1/speak", c.reply);
    auto start = Clock::now();
    auto result = transport.send(request("POST", "/v1/speak", c.timeout));
    auto elapsed = Clock::now() - start;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), TransportError::timedOut()) << result.error().describe();
    EXPECT_GE(elapsed, c.timeout - 50ms);
    EXPECT_LT(elapsed, c.timeout + 6s) << "no margin beyond the time-out";
  }
}

TEST_F(TransportTest, BrokenExchangesAreSorted) {
  struct Case {
    ScriptedReply reply;
    TransportError want;
    const char* why;
  };
  ScriptedReply dropped;
  dropped.dropConnection = true;
  ScriptedReply shortBody;
  shortBody.body = "{\"a\":";
  shortBody.announcedLength = 100;
  ScriptedReply notHTTP;
  notHTTP.raw = "hello there\r\n\r\n";
  const Case cases[] = {
      {dropped, TransportError::connectionRefused(), "connection closed without a reply: the connection was lost"},
      {shortBody, TransportError::connectionRefused(), "closed before the announced body was complete"},
      {notHTTP, TransportError::other("Unsupported protocol"), "a reply that is not HTTP: curl's own text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    server.enqueue("GET", "/v1/voices", c.reply);
    auto result = transport.send(request("GET", "/v1/voices"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.want) << result.error().describe();
  }
}

TEST_F(TransportTest, EveryStatusComesBackAsAResponse) {
  struct Case {
    int status;
    std::string body;
    const char* why;
  };
  const Case cases[] = {
      {200, R"({"voices":[]})", "success with a body"},
      {200, "", "no body: an empty byte sequence, not a failure"},
      {404, R"({"error":"not found"})", "client errors are not transport failures"},
      {500, "boom\n", "server errors neither"},
      {401, "", "nor a rejected token"},
      {302, "", "a redirect is returned, not followed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ScriptedReply reply;
    reply.status = c.status;
    reply.body = c.body;
    if (c.status == 302) reply.headers["Location"] = "/v1/elsewhere";
    server.enqueue("GET", "/v1/voices", reply);
    std::size_t before = server.received().size();
    auto result = transport.send(request("GET", "/v1/voices"));
    ASSERT_TRUE(result) << result.error().describe();
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->body, c.body);
    EXPECT_EQ(server.received().size(), before + 1) << "exactly one request per send";
  }
}

TEST_F(TransportTest, SendsExactlyTheRequestItIsGiven) {
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::optional<std::string> contentType;
    std::optional<std::string> wantLength;  // Content-Length header the server sees
    const char* why;
  };
  const std::string large(2 << 20, 'b');  // large enough that curl would ask for 100-continue
  const Case cases[] = {
      {"GET", std::nullopt, std::nullopt, std::nullopt, "a GET without a body sends no body and no length"},
      {"POST", std::nullopt, std::nullopt, "0", "a POST without a body says Content-Length: 0"},
      {"POST", R"({"input":"hi"})", "application/json", "14", "a small JSON body"},
      {"POST", large, "application/json", std::to_string(large.size()), "a large body goes at once, without Expect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    server.enqueue(c.method, "/v1/read", ScriptedReply{});
    HTTPRequest r = request(c.method, "/v1/read");
    r.headers["Accept"] = "application/json";
    r.body = c.body;
    if (c.contentType) r.headers["Content-Type"] = *c.contentType;
    auto result = transport.send(r);
    ASSERT_TRUE(result) << result.error().describe();
    ASSERT_FALSE(server.received().empty());
    ReceivedRequest got = server.received().back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.path, "/v1/read");
    EXPECT_EQ(got.body.size(), c.body.value_or("").size());
    EXPECT_TRUE(got.body == c.body.value_or("")) << "the body arrives unchanged";
    EXPECT_EQ(got.headers["authorization"], "Bearer " + server.token());
    EXPECT_EQ(got.headers["accept"], "application/json");
    auto header = [&](const std::string& name) -> std::optional<std::string> {
      auto it = got.headers.find(name);
      return it == got.headers.end() ? std::nullopt : std::optional(it->second);
    };
    EXPECT_EQ(header("content-type"), c.contentType) << "curl must not invent a form content type";
    EXPECT_EQ(header("content-length"), c.wantLength);
    EXPECT_EQ(header("expect"), std::nullopt);
    EXPECT_EQ(header("cookie"), std::nullopt);
    EXPECT_EQ(header("transfer-encoding"), std::nullopt);
  }
}

TEST_F(TransportTest, ProxySettingsInTheEnvironmentAreIgnored) {
  // A second server stands in for the proxy: if the request were diverted,
  // it would arrive there (with an absolute URL as its target).
  TempDir proxyHome;
  FakeSpeechServer proxy(proxyHome.path());
  std::string proxyURL = "http://127.0.0.1:" + std::to_string(proxy.port());
  ScopedEnv vars[] = {{"http_proxy", proxyURL}, {"HTTP_PROXY", proxyURL}, {"all_proxy", proxyURL},
                      {"ALL_PROXY", proxyURL},  {"no_proxy", std::nullopt}, {"NO_PROXY", std::nullopt}};

  server.enqueue("GET", "/v1/profiles", ScriptedReply{200, R"({"profiles":[]})"});
  auto result = transport.send(request("GET", "/v1/profiles"));
  ASSERT_TRUE(result) << result.error().describe();
  EXPECT_EQ(result->body, R"({"profiles":[]})");
  ASSERT_EQ(server.received().size(), 1u);
  EXPECT_EQ(server.received()[0].path, "/v1/profiles");
  EXPECT_EQ(proxy.acceptedConnections(), 0u);
}

TEST_F(TransportTest, ConcurrentSendsAreIndependent) {
  server.setHandler("POST", "/v1/queue", [](const ReceivedRequest& r) {
    ScriptedReply reply;
    reply.body = r.body;  // echo, so every sender can check it got its own reply
    reply.delay = 20ms;
    return reply;
  });
  constexpr int threads = 4;
  constexpr int sendsEach = 5;
  std::vector<std::vector<std::string>> answers(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < sendsEach; ++i) {
        HTTPRequest r = request("POST", "/v1/queue");
        r.body = "{\"n\":" + std::to_string(t * 100 + i) + "}";
        auto result = transport.send(r);
        answers[t].push_back(result ? result->body : result.error().describe());
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  for (int t = 0; t < threads; ++t) {
    ASSERT_EQ(answers[t].size(), static_cast<std::size_t>(sendsEach));
    for (int i = 0; i < sendsEach; ++i) EXPECT_EQ(answers[t][i], "{\"n\":" + std::to_string(t * 100 + i) + "}");
  }
  EXPECT_EQ(server.received().size(), static_cast<std::size_t>(threads * sendsEach));
}

/// Runs one disabled test of this suite in a fresh copy of this executable,
/// with `environment` ("NAME='value'" or nothing) in front; returns what it
/// printed. The library is opened once per process, hence the fresh one.
std::string runChildTest(const std::string& environment, const std::string& test) {
  std::array<char, 4096> self{};
  if (::readlink("/proc/self/exe", self.data(), self.size() - 1) <= 0) {
    ADD_FAILURE() << "cannot find this executable";
    return {};
  }
  const std::string command = environment + " '" + self.data() +
                              "' --gtest_also_run_disabled_tests --gtest_filter=TransportLoadTest." + test + " 2>&1";
  FILE* child = ::popen(command.c_str(), "r");
  if (child == nullptr) {
    ADD_FAILURE() << "cannot start " << command;
    return {};
  }
  std::string output;
  std::array<char, 4096> chunk;
  while (std::size_t n = std::fread(chunk.data(), 1, chunk.size(), child)) output.append(chunk.data(), n);
  EXPECT_EQ(::pclose(child), 0) << output;
  return output;
}

// Run only as a child of the next test, in a process whose library path
// offers a broken libcurl.so.4.
TEST(TransportLoadTest, DISABLED_SendInThisProcess) {
  HTTPRequest r;
  r.method = "GET";
  r.url = "http://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/v1/voices";
  r.timeout = 5s;
  auto result = CurlTransport().send(r);
  std::printf("result: %s\n", result ? "a response" : result.error().describe().c_str());
}

TEST(TransportLoadTest, AnUnloadableLibraryIsAnOtherFailureNamingTheCause) {
  TempDir dir;
  writeFile(dir / "libcurl.so.4", "not a shared library");
  const std::string output = runChildTest("LD_LIBRARY_PATH='" + dir.path() + "'", "DISABLED_SendInThisProcess");
  EXPECT_NE(output.find("result: other(\"could not load libcurl: " + dir.path() + "/libcurl.so.4: "), std::string::npos)
      << "the loader's reason, with the file it tried: " << output;
}

bool curlIsMapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("/libcurl.so.4") != std::string::npos) return true;
  }
  return false;
}

// Run only as a child of the next test: a fresh process, where nothing has
// loaded libcurl yet.
TEST(TransportLoadTest, DISABLED_PrepareInThisProcess) {
  const bool before = curlIsMapped();
  CurlTransport().prepare();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!curlIsMapped() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  const bool after = curlIsMapped();
  // A send waits for the load to finish, so that the process never ends
  // with the loader still running constructors on its thread.
  HTTPRequest r;
  r.method = "GET";
  r.url = "http://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/v1/voices";
  r.timeout = 5s;
  auto result = CurlTransport().send(r);
  std::printf("mapped before: %d, after: %d; then: %s\n", before, after,
              result ? "a response" : result.error().describe().c_str());
}

TEST(TransportLoadTest, PrepareLoadsTheLibraryWithoutASend) {
  const std::string output = runChildTest("", "DISABLED_PrepareInThisProcess");
  EXPECT_NE(output.find("mapped before: 0, after: 1; then: connectionRefused"), std::string::npos) << output;
}

TEST(TransportErrorTest, EqualityAndTextForm) {
  EXPECT_EQ(TransportError::other("a"), TransportError::other("a"));
  EXPECT_NE(TransportError::other("a"), TransportError::other("b"));
  EXPECT_NE(TransportError::other("a"), TransportError::timedOut());
  EXPECT_NE(TransportError::connectionRefused(), TransportError::timedOut());
  EXPECT_EQ(TransportError::connectionRefused(), TransportError::connectionRefused());

  struct Case {
    TransportError error;
    std::string want;
    const char* why;
  };
  const Case cases[] = {
      {TransportError::other("no HTTP response"), R"(other("no HTTP response"))", "plain text in quotes"},
      {TransportError::other("say \"it's\"\\\n"), R"(other("say \"it\'s\"\\\n"))", "quotes, backslash, line feed escaped"},
      {TransportError::connectionRefused(), "connectionRefused", "the case name"},
      {TransportError::timedOut(), "timedOut", "the case name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.error.describe(), c.want);
  }
}

}  // namespace
}  // namespace kestrune::test
