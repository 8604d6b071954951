// The HTTP server over real sockets on 127.0.0.1, with a small blocking
// client of its own: what it answers, what it refuses before a body, and
// what hostile or careless clients can cost it (memory, time, other
// clients' service).
#include "server/HttpServer.hpp"

#include "LoopbackClient.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using app::HttpLimits;
using app::HttpRequest;
using app::HttpResponse;
using app::HttpRoute;
using app::ResponseWriter;

// The token the fixture's authorization hook accepts. authorization is the header line requests
// carry by default.
const std::string token = "0123456789abcdef";
const std::string authorization = "Authorization: Bearer " + token + "\r\n";

// Adds Content-Length when there is a body or the method is POST, so an empty POST states a length
// of 0. extra replaces the default authorization line, so callers that pass their own extra
// include authorization in it themselves.
std::string request(const std::string& method, const std::string& path, const std::string& body = "",
                    const std::string& extra = authorization) {
  std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra;
  if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

// TearDown destroys the server while the counters and signals its handlers touch still exist.
class HttpServerTest : public ::testing::Test {
 protected:
  void TearDown() override { server.reset(); }

  /// Serves GET /hello, POST /echo and `extra`, with the bearer token checked.
  void start(std::vector<HttpRoute> extra = {}, HttpLimits limits = {}) {
    // Two fixed routes that count their calls in handled. /echo answers with the body and the
    // query joined by '|'.
    std::vector<HttpRoute> routes = {
        {"GET", "/hello",
         [this](const HttpRequest&, ResponseWriter& w) {
           ++handled;
           w.send(HttpResponse{200, "text/plain", "hello", {}});
         }},
        {"POST", "/echo",
         [this](const HttpRequest& r, ResponseWriter& w) {
           ++handled;
           w.send(HttpResponse{200, "text/plain", r.body + "|" + r.query, {}});
         }},
    };
    // Extra routes are added after the fixed ones.
    for (auto& route : extra) routes.push_back(std::move(route));
    server = std::make_unique<app::HttpServer>(
        std::move(routes),
        [](const app::RequestHead& head) -> std::optional<HttpResponse> {
          if (head.header("Authorization") == "Bearer " + token) return std::nullopt;
          return HttpResponse::error(401, "Missing or wrong access token.");
        },
        limits);
    // start yields the bound port or a reason. The port is kept for every Client.
    const auto bound = server->start();
    ASSERT_TRUE(bound) << bound.reason();
    port = *bound;
  }

  /// A route whose handler waits until its client is gone, then records it.
  HttpRoute waitingRoute() {
    // The predicate is always false, so the wait returns only once w.stopToken() is requested.
    // connected() then tells whether the client left, and leftAt records when the handler got
    // there.
    return {"GET", "/wait", [this](const HttpRequest&, ResponseWriter& w) {
              ++waiting;
              std::mutex mutex;
              std::condition_variable_any never;
              std::unique_lock lock(mutex);
              never.wait(lock, w.stopToken(), [] { return false; });
              if (!w.connected()) ++sawGone;
              leftAt.set();
            }};
  }

  // What handlers record; members, so that they outlive every handler.
  std::atomic<int> handled{0};
  // Counts handlers that have entered /wait or /slow.
  std::atomic<int> waiting{0};
  // Counts /wait handlers that found their client disconnected after being stopped.
  std::atomic<int> sawGone{0};
  Signal leftAt;
  // Set when the /stream or /flood handler leaves its write loop.
  Signal ended;
  // Bytes the /flood handler has written successfully.
  std::atomic<std::size_t> produced{0};
  std::unique_ptr<app::HttpServer> server;
  int port = 0;
};

TEST_F(HttpServerTest, AnswersRequestsOnAKeptAliveConnection) {
  start();
  Client client(port);
  ASSERT_TRUE(client.connected());

  ASSERT_TRUE(client.send(request("GET", "/hello")));
  auto reply = client.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "hello");
  // HTTP/1.1 without a Connection field keeps the connection open.
  EXPECT_EQ(reply->header("Connection"), "keep-alive");

  ASSERT_TRUE(client.send(request("POST", "/echo?x=1", "some body")));
  reply = client.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "some body|x=1");

  // Two requests in one write are answered in turn.
  ASSERT_TRUE(client.send(request("POST", "/echo", "one") + request("POST", "/echo", "two")));
  // Both pipelined replies come back in order on the same connection.
  const auto first = client.read();
  const auto second = client.read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "one|");
  EXPECT_EQ(second->body, "two|");

  // "Expect: 100-continue": the body goes once the head is accepted.
  ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\n" + authorization + "Expect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  reply = client.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 100);
  ASSERT_TRUE(client.send("body"));
  reply = client.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "body|");
  // Five handler runs: /hello, /echo, "one", "two" and "body".
  EXPECT_EQ(handled, 5);

  // HTTP/1.0 and "Connection: close" end the connection after the reply.
  for (const std::string& closing : {std::string("GET /hello HTTP/1.0\r\n") + authorization + "\r\n",
                                     request("GET", "/hello", "", authorization + "Connection: close\r\n")}) {
    // A fresh connection for each closing request. The 1.0 head is built by hand because request()
    // always writes HTTP/1.1.
    Client once(port);
    ASSERT_TRUE(once.send(closing));
    reply = once.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->header("Connection"), "close");
    EXPECT_TRUE(once.closedWithin(10s));
  }
}

TEST_F(HttpServerTest, RefusesBeforeReadingTheBody) {
  // The 180-letter path gives a request line of 6 + 180 + 9 + 2 = 197 bytes, within 200. The
  // 300-letter path gives 317 bytes, over 200. The 400-byte field passes the 300-byte header
  // section.
  HttpLimits limits;
  limits.bodyBytes = 1000;
  limits.requestLineBytes = 200;
  limits.headerSectionBytes = 300;
  start({}, limits);
  // Claims a body of 500 bytes, below the 1000-byte limit, so each refusal comes from something
  // other than the length.
  const std::string claimsBody = "Content-Length: 500\r\n";
  struct Case {
    std::string head;  // claims a body that is never sent
    int want;
    std::string allow;
    const char* why;
  };
  const Case cases[] = {
      {"POST /echo HTTP/1.1\r\n" + claimsBody + "\r\n", 401, "", "no token"},
      {"POST /echo HTTP/1.1\r\nAuthorization: Bearer wrong\r\n" + claimsBody + "\r\n", 401, "", "a wrong token"},
      {"POST /nowhere HTTP/1.1\r\n" + authorization + claimsBody + "\r\n", 404, "", "an unknown path"},
      {"POST /" + std::string(180, 'p') + " HTTP/1.1\r\n" + authorization + claimsBody + "\r\n", 404, "",
       "a long unknown path, echoed only in part"},
      {"PUT /hello HTTP/1.1\r\n" + authorization + claimsBody + "\r\n", 405, "GET", "a wrong method"},
      {"POST /echo HTTP/1.1\r\n" + authorization + "Content-Length: 1001\r\n\r\n", 413, "", "over the body limit"},
      {"POST /echo HTTP/1.1\r\n" + authorization + "Transfer-Encoding: chunked\r\n\r\n", 411, "",
       "a chunked body"},
      {"POST /" + std::string(300, 'p') + " HTTP/1.1\r\n", 414, "", "a request line over its limit"},
      {"POST /echo HTTP/1.1\r\nX: " + std::string(400, 'x') + "\r\n", 431, "", "a header section over its limit"},
      {"POST /echo HTTP/2.0\r\n" + authorization + claimsBody + "\r\n", 505, "", "another version"},
      {"POST /echo HTTP/1.1\r\n" + authorization + "Content-Length: -1\r\n\r\n", 400, "", "a bad length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Client client(port);
    ASSERT_TRUE(client.send(c.head));
    const auto reply = client.read();
    // The body is never sent, so any reply proves the refusal came from the head alone.
    ASSERT_TRUE(reply) << "no reply without the body";
    EXPECT_EQ(reply->status, c.want);
    EXPECT_EQ(reply->header("Allow"), c.allow);
    EXPECT_EQ(reply->header("Content-Type"), "application/json");
    EXPECT_TRUE(reply->body.starts_with("{\"error\":\"")) << reply->body;
    // Even the 180-letter path stays under 160 bytes of body, so the echoed path is clipped.
    EXPECT_LT(reply->body.size(), 160u) << "an error must not echo what the client sent";
    EXPECT_EQ(reply->header("Connection"), "close");
    EXPECT_TRUE(client.closedWithin(10s));
  }
  // No handler ran for any refused request.
  EXPECT_EQ(handled, 0);
}

TEST_F(HttpServerTest, NeverKeepsTheBodyOfARefusedRequest) {
  start();
  const long before = residentKiB();
  const std::string block(1 << 20, 'b');
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE("connection " + std::to_string(i));
    Client client(port);
    // Claims a 512 MiB body without a token, so 401 comes from the head.
    ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\nContent-Length: 536870912\r\n\r\n"));
    const auto reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 401);
    // The server closes; what the client goes on sending fills kernel
    // buffers at most, and then fails.
    std::size_t sent = 0;
    const auto deadline = Clock::now() + 30s;
    // Pushes 1 MiB blocks for up to 64 MiB or 30 s. A short send after the connection has closed
    // ends the loop.
    while (sent < (64u << 20) && Clock::now() < deadline) {
      const std::size_t took = client.sendSome(block, 2s);
      sent += took;
      if (took < block.size() && client.closedWithin(0s)) break;
    }
    // Under 32 MiB accepted means only socket buffers took bytes, and the server did not read the
    // body.
    EXPECT_LT(sent, 32u << 20) << "the server went on taking the body";
    EXPECT_TRUE(client.closedWithin(10s));
  }
  const long grown = residentKiB() - before;
  // 16 MiB of growth is allowed across the four connections together.
  EXPECT_LT(grown, 16 * 1024) << "resident memory grew by " << grown << " KiB";
  std::printf("[ measured ] resident memory after 4 refused 512 MB bodies: %+ld KiB\n", grown);
}

TEST_F(HttpServerTest, SlowHeadsGet408WhileOthersAreServed) {
  HttpLimits limits;
  limits.headTime = 3s;
  start({}, limits);
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(slow.back()->connected());
  }
  // Each slow client sends one byte of a valid head per second.
  const std::string head = request("GET", "/hello");
  const auto firstByte = Clock::now();
  // Waits through a stop token rather than sleeping, so destroying the jthread at the end of the
  // test ends the dribble at once.
  std::jthread dribbler([&](std::stop_token stop) {
    for (std::size_t at = 0; at < head.size() && !stop.stop_requested(); ++at) {
      // MSG_DONTWAIT keeps a full buffer from blocking the dribbler. MSG_NOSIGNAL keeps a closed
      // connection from raising SIGPIPE.
      for (auto& client : slow) ::send(client->fd(), head.data() + at, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::mutex mutex;
      std::condition_variable_any tick;
      std::unique_lock lock(mutex);
      tick.wait_for(lock, stop, 1s, [] { return false; });
    }
  });

  // Measures only once the slow heads are midway through their deadline.
  ASSERT_TRUE(eventually([&] { return Clock::now() - firstByte > 1500ms; }));
  Client client(port);
  const auto asked = Clock::now();
  ASSERT_TRUE(client.send(request("GET", "/hello")));
  const auto reply = client.read();
  const auto took = Clock::now() - asked;
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_LT(took, 1s);
  std::printf("[ measured ] a request among 8 slow heads: %.3f s\n", seconds(took));

  for (auto& s : slow) {
    const auto refused = s->read(15s);
    const auto after = Clock::now() - firstByte;
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 408);
    // Cut at the head's deadline from its first byte, though bytes kept coming.
    EXPECT_GE(after, 2900ms);
    EXPECT_LT(after, 10s);
    EXPECT_TRUE(s->closedWithin(10s));
  }
}

TEST_F(HttpServerTest, AFloodOfIdleConnectionsLocksNobodyOut) {
  start();
  Client keptAlive(port);
  ASSERT_TRUE(keptAlive.send(request("GET", "/hello")));
  ASSERT_TRUE(keptAlive.read());

  std::vector<std::unique_ptr<Client>> idle;
  // 200 connections are opened and never send a byte.
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(idle.back()->connected());
  }
  const auto asked = Clock::now();
  Client client(port);
  ASSERT_TRUE(client.send(request("GET", "/hello")));
  const auto reply = client.read();
  const auto took = Clock::now() - asked;
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_LT(took, 1s);
  std::printf("[ measured ] a request after 200 idle connections: %.3f s\n", seconds(took));

  // The authenticated connection outlived the flood; of the idle ones, at
  // most the unauthenticated cap are still open.
  ASSERT_TRUE(keptAlive.send(request("GET", "/hello")));
  const auto again = keptAlive.read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  // After the flood, the idle connections still open must come down to the default unauthenticated
  // cap.
  std::size_t open = idle.size();
  EXPECT_TRUE(eventually([&] {
    open = 0;
    for (auto& c : idle) open += c->closedWithin(0s) ? 0 : 1;
    return open <= HttpLimits{}.unauthenticatedConnections;
  })) << open << " idle connections still open";
}

TEST_F(HttpServerTest, ClientsGetThroughAStreamOfNewConnections) {
  start();
  // Another process opens connections as fast as it can and leaves them idle.
  std::atomic<int> opened{0};
  // Each new Client replaces the one 200 places back in the ring, so the thread holds at most 200
  // connections at once, across up to 20,000 opened.
  std::jthread flood([&](std::stop_token stop) {
    std::vector<std::unique_ptr<Client>> ring(200);
    for (std::size_t i = 0; i < 20'000 && !stop.stop_requested(); ++i) {
      ring[i % ring.size()] = std::make_unique<Client>(port);
      ++opened;
    }
  });
  // Measuring starts only once the flood is well under way.
  ASSERT_TRUE(eventually([&] { return opened > 500; }));
  Clock::duration slowest{};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    const auto asked = Clock::now();
    Client client(port);
    ASSERT_TRUE(client.send(request("GET", "/hello")));
    const auto reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    slowest = std::max(slowest, Clock::now() - asked);
  }
  flood.request_stop();
  flood.join();
  EXPECT_LT(slowest, 1s);
  std::printf("[ measured ] slowest of 5 requests among %d new idle connections: %.3f s\n", opened.load(),
              seconds(slowest));
}

TEST_F(HttpServerTest, AllPlacesBusyAnswers503) {
  HttpLimits limits;
  // Three connections fill every place, and each holds a /wait handler that never returns by
  // itself.
  limits.connections = 3;
  start({waitingRoute()}, limits);
  std::vector<std::unique_ptr<Client>> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(busy.back()->send(request("GET", "/wait")));
  }
  ASSERT_TRUE(eventually([&] { return waiting == 3; }));
  Client late(port);
  // The late client sends nothing and still receives 503.
  const auto reply = late.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 503);
  // Answering the late client disturbed none of the three busy connections.
  EXPECT_EQ(sawGone, 0) << "a connection with a working handler was closed";
}

TEST_F(HttpServerTest, StreamsWholeBodies) {
  const auto numbers = [](int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += std::to_string(i) + "\n";
    return text;
  };
  // 20,000 numbers with their newlines make 108,890 bytes (10×2 + 90×3 + 900×4 + 9000×5 +
  // 10000×6).
  const std::string expected = numbers(20000);
  start({{"GET", "/chunked",
          [](const HttpRequest&, ResponseWriter& w) {
            // Starts without a length, so the reply is chunked. The handler returns without
            // calling end.
            w.start(200, "text/plain");
            for (int i = 0; i < 20000; ++i) w.write(std::to_string(i) + "\n");
          }},
         {"GET", "/sized", [expected](const HttpRequest&, ResponseWriter& w) {
            // Declares the length up front, so no chunking is used. The body goes out in 1000-byte
            // slices, the last one 890 bytes.
            w.start(200, "text/plain", {}, expected.size());
            for (std::size_t at = 0; at < expected.size(); at += 1000) w.write(expected.substr(at, 1000));
            w.end();
          }}});
  Client client(port);
  // Repeating /chunked on the same connection checks that it stays usable after both kinds of
  // body.
  for (const std::string path : {"/chunked", "/sized", "/chunked"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(client.send(request("GET", path)));
    const auto reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->header("Transfer-Encoding"), path == "/chunked" ? "chunked" : "");
    EXPECT_EQ(reply->body, expected);
  }
}

TEST_F(HttpServerTest, HandlersLearnPromptlyThatTheirClientLeft) {
  start({waitingRoute(), {"GET", "/stream", [this](const HttpRequest&, ResponseWriter& w) {
                            w.start(200, "text/plain");
                            const std::string piece(1024, 's');
                            // Writes up to a million 1 KiB pieces and stops as soon as write
                            // reports failure. The test needs it to end early.
                            for (int i = 0; i < 1'000'000 && w.write(piece); ++i) {
                            }
                            ended.set();
                          }}});
  {
    SCOPED_TRACE("a handler that waits");
    Client client(port);
    ASSERT_TRUE(client.send(request("GET", "/wait")));
    ASSERT_TRUE(eventually([&] { return waiting == 1; }));
    const auto left = Clock::now();
    client.close();
    ASSERT_TRUE(leftAt.waitFor(10s));
    EXPECT_EQ(sawGone, 1);
    EXPECT_LT(leftAt.at() - left, 1s);
    std::printf("[ measured ] a waiting handler learnt its client left after %.3f s\n", seconds(leftAt.at() - left));
  }
  {
    SCOPED_TRACE("a handler that streams");
    Client client(port);
    ASSERT_TRUE(client.send(request("GET", "/stream")));
    // Reading 64 KiB first proves the stream is flowing before the client leaves.
    EXPECT_EQ(client.readBytes(64 * 1024).size(), 64u * 1024);
    const auto left = Clock::now();
    client.close();
    ASSERT_TRUE(ended.waitFor(10s));
    EXPECT_LT(ended.at() - left, 1s);
    std::printf("[ measured ] a streaming handler learnt its client left after %.3f s\n",
                seconds(ended.at() - left));
  }
}

TEST_F(HttpServerTest, AClientThatDoesNotReadHoldsTheProducer) {
  HttpLimits limits;
  // The server gives up on a client that has taken nothing for 3 s.
  limits.sendStallTime = 3s;
  start({{"GET", "/flood", [this](const HttpRequest&, ResponseWriter& w) {
            w.start(200, "application/octet-stream");
            const std::string piece(64 * 1024, 'f');
            while (w.write(piece)) produced += piece.size();
            ended.set();
          }}},
        limits);
  const long before = residentKiB();
  Client client(port);
  ASSERT_TRUE(client.send(request("GET", "/flood")));
  // The producer comes to a stop once the buffers are full ...
  std::size_t seen = 0;
  auto steadySince = Clock::now();
  // Production counts as held once produced is nonzero and unchanged for 500 ms. steadySince marks
  // the last change.
  ASSERT_TRUE(eventually([&] {
    const std::size_t now = produced;
    if (now != seen || now == 0) {
      seen = now;
      steadySince = Clock::now();
    }
    return Clock::now() - steadySince > 500ms;
  }, 20s));
  EXPECT_FALSE(ended.waitFor(0s)) << "the producer should be held, not ended";
  // Less than 16 MiB produced shows that writes block instead of queueing without bound.
  EXPECT_LT(seen, 16u << 20) << "bytes produced for a client that reads nothing";
  const long grown = residentKiB() - before;
  EXPECT_LT(grown, 16 * 1024);
  std::printf("[ measured ] held after %zu bytes; resident memory %+ld KiB\n", seen, grown);
  // ... and is released when the server gives up on the client.
  ASSERT_TRUE(ended.waitFor(15s));
  // At least 2 s from the last growth to release: the 3 s stall time minus slack for when
  // steadySince was taken.
  EXPECT_GE(ended.at() - steadySince, 2s);
  std::printf("[ measured ] released %.3f s after the stall began\n", seconds(ended.at() - steadySince));
}

TEST_F(HttpServerTest, TimeoutsCloseIdleAndStalledConnections) {
  HttpLimits limits;
  // One second each for idle time and body time. stalledBody sends 3 of its 10 announced bytes and
  // stops.
  limits.idleTime = 1s;
  limits.bodyTime = 1s;
  limits.bodyRate = 1 << 20;
  start({}, limits);
  const auto began = Clock::now();
  Client silent(port);
  Client keptAlive(port);
  Client stalledBody(port);
  ASSERT_TRUE(keptAlive.send(request("GET", "/hello")));
  ASSERT_TRUE(keptAlive.read());
  ASSERT_TRUE(stalledBody.send("POST /echo HTTP/1.1\r\n" + authorization + "Content-Length: 10\r\n\r\nabc"));

  EXPECT_TRUE(silent.closedWithin(10s));
  // Idle connections close silently, but a stalled body gets a 408.
  EXPECT_EQ(silent.received(), "") << "an idle connection is closed without a word";
  EXPECT_TRUE(keptAlive.closedWithin(10s));
  EXPECT_EQ(keptAlive.received(), "");
  const auto refused = stalledBody.read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 408);
  EXPECT_TRUE(stalledBody.closedWithin(10s));
  EXPECT_GE(Clock::now() - began, 900ms);
  // Only keptAlive's request reached a handler.
  EXPECT_EQ(handled, 1);
}

TEST_F(HttpServerTest, StopEndsTheRequestsInProgress) {
  HttpLimits limits;
  // Two handler threads, so the third /wait request waits in a queue.
  limits.handlerThreads = 2;
  start({waitingRoute()}, limits);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(clients.back()->send(request("GET", "/wait")));
  }
  // Two handlers run; the third request waits for a thread.
  ASSERT_TRUE(eventually([&] { return waiting == 2; }));
  const auto asked = Clock::now();
  server->stop();
  const auto took = Clock::now() - asked;
  EXPECT_LT(took, 5s);
  // Both running handlers were stopped and found their client gone. The queued request never
  // reached a handler.
  EXPECT_EQ(sawGone, 2) << "running handlers see their client gone";
  EXPECT_EQ(waiting, 2) << "the waiting request is dropped";
  for (auto& c : clients) {
    EXPECT_TRUE(c->closedWithin(10s));
    EXPECT_EQ(c->received(), "");
  }
  std::printf("[ measured ] stop() with two handlers running: %.3f s\n", seconds(took));
}

TEST_F(HttpServerTest, StopWithGraceLetsARunningReplyFinishAndTakesNothingNew) {
  Signal release;
  start({{"GET", "/slow", [&](const HttpRequest&, ResponseWriter& w) {
            ++waiting;
            release.waitFor(20s);
            w.send(HttpResponse{200, "text/plain", "done", {}});
          }}});
  Client busy(port);
  ASSERT_TRUE(busy.send(request("GET", "/slow")));
  ASSERT_TRUE(eventually([&] { return waiting == 1; }));
  Client keptAlive(port);
  ASSERT_TRUE(keptAlive.send(request("GET", "/hello")));
  ASSERT_TRUE(keptAlive.read());

  // stop runs on its own thread, so the test can check the connections and release the handler
  // while the stop is in progress.
  std::thread stopper([&] { server->stop(20s); });
  EXPECT_TRUE(keptAlive.closedWithin(10s)) << "a connection between requests closes at once";
  // New connections fail once the listener is closed.
  EXPECT_TRUE(eventually([&] { return !Client(port).connected(); })) << "the listener closes";
  // Released only after the listener has closed, yet the reply must still arrive whole.
  release.set();
  const auto reply = busy.read();
  stopper.join();
  ASSERT_TRUE(reply) << "the reply in progress was sent whole";
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "done");
}

}  // namespace
}  // namespace kestrune::test
