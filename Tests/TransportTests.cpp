// LoopbackTransport against real socket servers on 127.0.0.1.
#include "FakeSpeechServer.hpp"
#include "KestruneCommon/PosixIO.hpp"
#include "LoopbackTransport.hpp"
#include "TempDir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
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
  // The old value is copied into old_ before anything changes, because POSIX lets setenv and
  // unsetenv overwrite the string that getenv returned. An empty old_ records that the variable
  // was unset, and the destructor repeats that.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Restores what the constructor found. A saved value is written back; otherwise the variable is
  // removed, even if the scope had set it.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // Copying is barred so that two objects never both restore the same variable when they are
  // destroyed.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the caller's pointer is kept, not a copy, so the name it points at must outlive the
  // object; every use here passes a string literal.
  const char* name_;
  std::optional<std::string> old_;
};

// Members are built in declaration order, so home exists before the server stores data under it,
// and each test gets a fresh directory, server and transport.
class TransportTest : public ::testing::Test {
 protected:
  // Returns a request already addressed and authorized for the fake server, so each test changes
  // only the parts it checks. The 20 s default is far longer than any reply a passing test waits
  // for.
  HTTPRequest request(const std::string& method, const std::string& path,
                      std::chrono::milliseconds timeout = 20s) const {
    return server.authorizedRequest(method, path, timeout);
  }

  TempDir home;
  FakeSpeechServer server{home / "data"};
  LoopbackTransport transport;
};

// The time-out is 30 s but the bound is 10 s, so a pass shows that the refusal came from the
// connection attempt itself and not from waiting out the limit.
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
  // A 20 s delay against a 1 s limit means that only the time-out can end the wait.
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
    // The reply is queued before the send, so the server has it ready when this request arrives.
    server.enqueue("POST", "/v1/speak", c.reply);
    auto start = Clock::now();
    auto result = transport.send(request("POST", "/v1/speak", c.timeout));
    auto elapsed = Clock::now() - start;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), TransportError::timedOut()) << result.error().describe();
    // The lower bound allows 50 ms of clock slack: with a 1 s limit, 950 ms still passes, while an
    // early failure of another kind would not. For the 0 s case the bound is -50 ms, so any
    // elapsed time passes.
    EXPECT_GE(elapsed, c.timeout - 50ms);
    EXPECT_LT(elapsed, c.timeout + 6s) << "no margin beyond the time-out";
  }
}

// Each malformed exchange must map to exactly one TransportError. A dropped connection and a short
// body both count as connectionRefused, while a reply that is not HTTP comes back as other() with
// its own text.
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
  // The head announces 100 bytes but only the 5 bytes of body are sent before the close, leaving
  // 95 missing.
  shortBody.announcedLength = 100;
  ScriptedReply notHTTP;
  notHTTP.raw = "hello there\r\n\r\n";
  const Case cases[] = {
      {dropped, TransportError::connectionRefused(), "connection closed without a reply: the connection was lost"},
      {shortBody, TransportError::connectionRefused(), "closed before the announced body was complete"},
      {notHTTP, TransportError::other("Unsupported protocol"), "a reply that is not HTTP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    server.enqueue("GET", "/v1/voices", c.reply);
    auto result = transport.send(request("GET", "/v1/voices"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.want) << result.error().describe();
  }
}

// Every status, success or not, must come back as a response rather than an error. The received
// count shows that each send made one request and no follow-up.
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
    // Only the 302 case carries a Location. A transport that followed it would make a second
    // request, which the count check below would catch.
    if (c.status == 302) reply.headers["Location"] = "/v1/elsewhere";
    server.enqueue("GET", "/v1/voices", reply);
    // The count is taken before the send, so earlier loop iterations do not affect this case.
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
  // 2 << 20 is 2,097,152 bytes.
  const std::string large(2 << 20, 'b');  // large enough that some clients would ask for 100-continue
  const Case cases[] = {
      {"GET", std::nullopt, std::nullopt, std::nullopt, "a GET without a body sends no body and no length"},
      {"POST", std::nullopt, std::nullopt, "0", "a POST without a body says Content-Length: 0"},
      {"POST", R"({"input":"hi"})", "application/json", "14", "a small JSON body"},
      {"POST", large, "application/json", std::to_string(large.size()), "a large body goes at once, without Expect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A default reply is enough, because only what the server received is checked, apart from the
    // send succeeding.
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
    // Sizes are compared first to give a short message. The full comparison uses EXPECT_TRUE so
    // that a failure does not print a 2 MiB body.
    EXPECT_EQ(got.body.size(), c.body.value_or("").size());
    EXPECT_TRUE(got.body == c.body.value_or("")) << "the body arrives unchanged";
    // The bearer token must match the server's own, showing that the authorization added by
    // authorizedRequest reaches the wire unchanged.
    EXPECT_EQ(got.headers["authorization"], "Bearer " + server.token());
    EXPECT_EQ(got.headers["accept"], "application/json");
    // A missing header compares as nullopt rather than as an empty string, so "absent" and
    // "present but empty" stay distinct.
    auto header = [&](const std::string& name) -> std::optional<std::string> {
      auto it = got.headers.find(name);
      return it == got.headers.end() ? std::nullopt : std::optional(it->second);
    };
    EXPECT_EQ(header("content-type"), c.contentType) << "no form content type is invented";
    // A GET has no length, a bodyless POST has "0", and otherwise the length is the byte count:
    // the JSON body is 14 bytes.
    EXPECT_EQ(header("content-length"), c.wantLength);
    // These three must be absent in every case: no 100-continue handshake, no cookies, and no
    // chunked framing, since each body's length is known before sending.
    EXPECT_EQ(header("expect"), std::nullopt);
    EXPECT_EQ(header("cookie"), std::nullopt);
    EXPECT_EQ(header("transfer-encoding"), std::nullopt);
  }
}

// Both spellings of the proxy variables point at a second server and both no_proxy variables are
// removed. Any use of a proxy would therefore show up as a connection there, and zero accepted
// connections shows that the transport went straight to the target.
TEST_F(TransportTest, ProxySettingsInTheEnvironmentAreIgnored) {
  // A second server stands in for the proxy: if the request were diverted,
  // it would arrive there (with an absolute URL as its target).
  TempDir proxyHome;
  FakeSpeechServer proxy(proxyHome.path());
  std::string proxyURL = "http://127.0.0.1:" + std::to_string(proxy.port());
  // Array elements are destroyed in reverse order at the end of the test, so each variable is
  // restored before later tests run.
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

// Four threads share the one transport. The handler echoes each body after 20 ms so that sends
// overlap, and each thread checks that it got back its own bodies in its own order.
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
    // t is captured by value because the loop variable moves on before the thread runs. Each
    // thread writes only answers[t], so no two threads touch the same vector.
    workers.emplace_back([&, t] {
      for (int i = 0; i < sendsEach; ++i) {
        HTTPRequest r = request("POST", "/v1/queue");
        // Bodies are unique across threads: thread 2's fourth send carries {"n":203}.
        r.body = "{\"n\":" + std::to_string(t * 100 + i) + "}";
        auto result = transport.send(r);
        // A failure is stored as its describe() text, so it shows up as a mismatch with the
        // expected body instead of ending the thread.
        answers[t].push_back(result ? result->body : result.error().describe());
      }
    });
  }
  // All threads are joined before answers is read, so every push_back has finished.
  for (std::thread& worker : workers) worker.join();
  for (int t = 0; t < threads; ++t) {
    ASSERT_EQ(answers[t].size(), static_cast<std::size_t>(sendsEach));
    for (int i = 0; i < sendsEach; ++i) EXPECT_EQ(answers[t][i], "{\"n\":" + std::to_string(t * 100 + i) + "}");
  }
  // 4 threads × 5 sends gives 20 requests at the server.
  EXPECT_EQ(server.received().size(), static_cast<std::size_t>(threads * sendsEach));
}

TEST_F(TransportTest, RepliesAreReadWhateverTheirFramingWithinTheHeadLimits) {
  struct Case {
    std::string raw;
    std::optional<std::string> wantBody;  // none: the send fails with wantError
    TransportError wantError;
    const char* why;
  };
  // Each field is 3 + 5 + 2 + 89 + 2 = 101 bytes, since the numbers 10000 to 12499 all have five
  // digits. 2500 fields make 252,500 bytes.
  std::string manyFields;  // about 250 KB of head in fields of 100 bytes
  for (int i = 0; i < 2500; ++i) manyFields += "X-F" + std::to_string(10000 + i) + ": " + std::string(89, 'v') + "\r\n";
  // A chunked body of 2 and 3 bytes is joined to "hi!!!", and the 100 Continue head is skipped
  // before the real reply. One copy of manyFields is accepted; two copies, about 505 KB of head,
  // fail as connectionRefused; and a single 150,000-byte field fails with its own other() text.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n3\r\n!!!\r\n0\r\n\r\n", "hi!!!", {}, "chunks"},
      {"HTTP/1.1 200 OK\r\n\r\nuntil close", "until close", {}, "a body that runs to the close"},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", "hi", {}, "an interim reply"},
      {"HTTP/1.1 200 OK\r\n" + manyFields + "Content-Length: 2\r\n\r\nhi", "hi", {}, "a large head within the limits"},
      {"HTTP/1.1 200 OK\r\n" + manyFields + manyFields + "Content-Length: 2\r\n\r\nhi", std::nullopt,
       TransportError::connectionRefused(), "a head of 500 KB"},
      {"HTTP/1.1 200 OK\r\nX-Big: " + std::string(150000, 'v') + "\r\nContent-Length: 2\r\n\r\nhi", std::nullopt,
       TransportError::other("Out of memory"), "one field of 150 KB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ScriptedReply reply;
    reply.raw = c.raw;
    server.enqueue("GET", "/v1/voices", reply);
    auto result = transport.send(request("GET", "/v1/voices"));
    if (c.wantBody) {
      ASSERT_TRUE(result) << result.error().describe();
      EXPECT_EQ(result->status, 200);
      EXPECT_EQ(result->body, *c.wantBody);
    } else {
      // The streamed message is evaluated only when the assertion fails, that is, when result
      // holds a response, so reading result->status is valid there.
      ASSERT_FALSE(result) << "status " << result->status;
      EXPECT_EQ(result.error(), c.wantError) << result.error().describe();
    }
  }
}

/// A one-connection server on 127.0.0.1 that runs `serve` on the socket it
/// accepts, for peers that misbehave while the request is still being sent.
class OneConnectionServer {
 public:
  // A value-initialized address has port 0, so bind lets the system choose a free port, which
  // getsockname then reads back. The backlog of 1 matches the single accept below.
  explicit OneConnectionServer(std::function<void(int)> serve) : listener_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // size is both input and output: getsockname updates it with the length of the address it
    // writes.
    socklen_t size = sizeof address;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_.get(), 1) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    // The thread starts only after port_ is set. It accepts one connection, hands its descriptor
    // to serve, and UniqueFd closes it when serve returns.
    thread_ = std::thread([this, serve = std::move(serve)] {
      UniqueFd connection(::accept(listener_.get(), nullptr, nullptr));
      if (connection) serve(connection.get());
    });
  }
  // Joining waits for serve to return, which is why the stall test releases its loop before this
  // object is destroyed.
  ~OneConnectionServer() { thread_.join(); }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/read"; }

 private:
  UniqueFd listener_;
  int port_ = 0;
  std::thread thread_;
};

// The server reads one buffer, answers 401 with Connection: close, and shuts its write side. A 64
// MiB body cannot fit in the socket buffers, so the transport must notice the reply while it is
// still sending and return it as a response.
TEST(TransportPeerTest, AnAnswerBeforeTheWholeBodyEndsTheSending) {
  // The app answers a wrong token from the head alone, then reads and drops
  // what comes until the client hangs up.
  OneConnectionServer server([](int fd) {
    char buffer[4096];
    (void)::recv(fd, buffer, sizeof buffer, 0);
    (void)sendAll(fd, "HTTP/1.1 401 Unauthorized\r\nContent-Length: 2\r\nConnection: close\r\n\r\nno");
    ::shutdown(fd, SHUT_WR);
    // The server reads until the client closes or an error occurs, so the client's remaining
    // writes always meet a peer that is still reading.
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
  });
  HTTPRequest request;
  request.method = "POST";
  request.url = server.url();
  // 64 << 20 is 67,108,864 bytes.
  request.body = std::string(64 << 20, 'x');  // far more than the socket buffers take
  request.timeout = 20s;
  auto result = LoopbackTransport().send(request);
  ASSERT_TRUE(result) << result.error().describe();
  EXPECT_EQ(result->status, 401);
  EXPECT_EQ(result->body, "no");
}

// The server accepts but never reads, so the client's writes fill the socket buffers and block;
// only the 1 s limit can end the send.
TEST(TransportPeerTest, APeerThatStopsReadingTheBodyTimesOut) {
  std::atomic<bool> done{false};
  OneConnectionServer server([&done](int) {
    while (!done) std::this_thread::sleep_for(10ms);  // holds the connection, reads nothing
  });
  HTTPRequest request;
  request.method = "POST";
  request.url = server.url();
  request.body = std::string(64 << 20, 'x');
  request.timeout = 1s;
  const auto start = Clock::now();
  auto result = LoopbackTransport().send(request);
  const auto elapsed = Clock::now() - start;
  // Set after the timing is taken. The serve loop then exits within about 10 ms, letting the
  // destructor's join complete.
  done = true;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), TransportError::timedOut()) << result.error().describe();
  EXPECT_GE(elapsed, 950ms);
  EXPECT_LT(elapsed, 7s);
}

// Each URL is judged by the transport. The scheme is accepted in any case, https is refused, port
// 99999 exceeds 65535 and is rejected as malformed, and a name that cannot be reached is reported
// as connectionRefused.
TEST_F(TransportTest, TheURLIsJudgedBeforeAnyConnection) {
  struct Case {
    std::string url;
    std::optional<TransportError> want;  // none: the server answers
    const char* why;
  };
  const std::string port = std::to_string(server.port());
  const Case cases[] = {
      {"http://localhost:" + port + "/v1/voices", std::nullopt, "localhost is the loopback address"},
      {"HTTP://127.0.0.1:" + port + "/v1/voices", std::nullopt, "the scheme in any case"},
      {"https://127.0.0.1:" + port + "/v1/voices", TransportError::other("Unsupported protocol"), "http only"},
      {"http://127.0.0.1:99999/v1/voices", TransportError::other("URL using bad/illegal format or missing URL"),
       "a port out of range"},
      {"http://speech.invalid:" + port + "/v1/voices", TransportError::connectionRefused(),
       "a name that is not looked up cannot be reached"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    server.enqueue("GET", "/v1/voices", ScriptedReply{200, "{}"});
    HTTPRequest r = request("GET", "/v1/voices");
    r.url = c.url;
    auto result = transport.send(r);
    if (!c.want) {
      ASSERT_TRUE(result) << result.error().describe();
      EXPECT_EQ(result->body, "{}");
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.want) << result.error().describe();
    }
  }
}

// Two errors are equal only when they are the same case and, for other(), carry the same text.
// describe() gives the case name, or other("…") with the text escaped.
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
