// HttpServer: HTTP/1.1 on 127.0.0.1 with bounded memory and time whatever
// its clients do.
//
// One event thread accepts connections, reads requests and writes replies on
// non-blocking sockets; handlers run on a pool of threads (HttpLimits::
// handlerThreads), so neither a slow client nor a long handler holds up
// anyone else. Per request:
//
//  1. The head is read within the head limits (414, 431 beyond them; 400 for
//     bad syntax; 408 when it has not arrived HttpLimits::headTime after its
//     first byte).
//  2. The authoriser, then the route table, judge the head before any body
//     is read: a refusal (the authoriser's reply, 404, 405 with Allow) is
//     sent with Connection: close and the body is never read. So are 411 for
//     a Transfer-Encoding body and 413 for a Content-Length over the limit.
//  3. The body (Content-Length bytes, "Expect: 100-continue" honoured) is
//     read into memory within its deadline; then the route's handler runs on
//     a pool thread and answers through its ResponseWriter, whole or
//     streamed (a request whose client has left before a thread was free
//     is not run at all). The event loop keeps watching the socket: when the client
//     hangs up (or closes only its sending side), the writer reports the
//     client gone and its stop token is requested at once.
//  4. The connection is kept alive for the next request (HttpLimits::
//     idleTime) unless either side asked to close. One request is served at
//     a time; a next one that came early waits in the socket.
//
// Who counts as a client. On loopback every peer is 127.0.0.1, and every
// process of the user has the same uid, so neither the address nor the
// owner of a socket tells an intruder from the real client; finding the
// peer's process would mean scanning /proc for every connection. The server
// tells connections apart by what they have shown instead: a connection is
// "authenticated" once a head on it got past the authoriser and the routes.
// At most HttpLimits::unauthenticatedConnections connections may be
// otherwise, and at most HttpLimits::connections in all. A new connection
// over either cap replaces the oldest unauthenticated connection (idle,
// dribbling a head, or being refused), else the oldest authenticated one
// that waits between requests; only when every connection has a request in
// progress is the new one answered 503 and closed. So a flood of idle or
// slow connections costs the intruder its oldest connections, never locks
// out a client with the token, and never closes a connection whose handler
// is working.
#pragma once

#include "server/HttpEventLoop.hpp"
#include "server/HttpHead.hpp"
#include "server/HttpLimits.hpp"
#include "server/HttpMessage.hpp"
#include "server/HandlerPool.hpp"
#include "Outcome.hpp"
#include "server/ResponseWriter.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::app {

/// Answers one request on a pool thread. It may block (wait for playback,
/// synthesize) as long as it watches writer.connected() or its stop token.
using HttpHandler = std::function<void(const HttpRequest& request, ResponseWriter& writer)>;

/// An exact method and path (the target before any '?').
struct HttpRoute {
  std::string method;
  std::string path;
  HttpHandler handler;
};

/// Judges a head before its body is read, on the event thread (so: quickly).
/// Nothing lets the request go on; a response refuses it.
using HttpAuthorizer = std::function<std::optional<HttpResponse>(const RequestHead& head)>;

class HttpServer : private RequestSink {
 public:
  /// An empty authoriser admits every head.
  HttpServer(std::vector<HttpRoute> routes, HttpAuthorizer authorize, HttpLimits limits = {});
  /// stop()
  ~HttpServer() override;
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  /// Listens on an ephemeral port of 127.0.0.1 and serves on a thread of its
  /// own. Returns the port. Once per server.
  Outcome<int> start();
  /// Closes the listener and every connection, waits for the running
  /// handlers (whose writers report the client gone) and joins every
  /// thread; requests not yet started are dropped. With a `grace`, first
  /// takes no new request and gives the requests in progress that long to
  /// be answered and sent (a connection then closes once its reply is out).
  /// Idempotent.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds::zero());

 private:
  std::optional<HttpResponse> admit(const RequestHead& head) override;
  void dispatch(HttpRequest request, std::shared_ptr<ResponseChannel> channel) override;
  const HttpRoute* route(const RequestHead& head) const;

  const std::vector<HttpRoute> routes_;
  const HttpAuthorizer authorize_;
  const HttpLimits limits_;
  std::unique_ptr<HttpEventLoop> loop_;  ///< outlives the pool: handlers' channels wake it
  HandlerPool pool_;
  std::thread thread_;  ///< runs loop_
};

}  // namespace kestrune::app
