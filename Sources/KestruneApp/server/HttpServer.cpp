/*
 * Connects the route table and the authoriser to the event loop and the handler pool. start binds
 * a non-blocking loopback listener and runs an HttpEventLoop on a thread of its own. Acting as the
 * loop's RequestSink, the server is asked to admit each head and then receives each whole request
 * through dispatch. dispatch moves the request to a pool thread, where its handler answers through
 * a ResponseWriter over the loop's channel. stop closes the pool before stopping the loop, and it
 * stops the pool only after the loop's thread has joined.
 */
#include "server/HttpServer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace kestrune::app {

HttpServer::HttpServer(std::vector<HttpRoute> routes, HttpAuthorizer authorize, HttpLimits limits)
    : routes_(std::move(routes)), authorize_(std::move(authorize)), limits_(limits),
      pool_(limits.handlerThreads) {}

HttpServer::~HttpServer() { stop(); }

Outcome<int> HttpServer::start() {
  // loop_ is set only once a loop has opened, so a start that failed before that point leaves it
  // empty.
  if (loop_) return Failure{"The server has been started already."};
  // The lambda reads errno as soon as the failed call returns, before any other call can change
  // it.
  const auto failure = [](const char* what) { return Failure{std::string(what) + ": " + std::strerror(errno)}; };
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener) return failure("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname then reads it back, and start returns it
  // after ntohs.
  address.sin_port = 0;
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return failure("bind");
  if (::listen(listener.get(), SOMAXCONN) != 0) return failure("listen");
  socklen_t size = sizeof address;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) return failure("getsockname");

  auto loop = HttpEventLoop::open(std::move(listener), limits_, *this);
  if (!loop) return Failure{loop.reason()};
  loop_ = std::move(*loop);
  // The thread uses this; the destructor's stop joins it before the members it touches are
  // destroyed.
  thread_ = std::thread([this] { loop_->run(); });
  return static_cast<int>(ntohs(address.sin_port));
}

void HttpServer::stop(std::chrono::milliseconds grace) {
  // A grace applies only while the loop thread runs and the grace is above zero; the wait ends at
  // now plus the grace.
  if (loop_ && thread_.joinable() && grace > grace.zero()) {
    loop_->drain();
    loop_->waitUntilDrained(std::chrono::steady_clock::now() + grace);
  }
  // First, so that no queued request starts while the loop hangs up.
  pool_.close();
  if (loop_) loop_->stop();
  if (thread_.joinable()) thread_.join();
  // The loop has hung up every channel, so running handlers are told to end.
  pool_.stop();
}

const HttpRoute* HttpServer::route(const RequestHead& head) const {
  // The first entry with exactly the same path and method wins; the comparison is case-sensitive
  // and does not look at the query.
  for (const HttpRoute& r : routes_) {
    if (r.path == head.path && r.method == head.method) return &r;
  }
  return nullptr;
}

std::optional<HttpResponse> HttpServer::admit(const RequestHead& head) {
  // The authoriser runs before the route lookup, so a refused head gets the authoriser's reply
  // whatever path it names.
  if (authorize_) {
    if (auto refusal = authorize_(head)) return refusal;
  }
  if (route(head) != nullptr) return std::nullopt;
  std::string allowed;
  // Allow lists every method registered on this path, in table order: with GET and POST routes on
  // a path, a DELETE gets 405 with "Allow: GET, POST".
  for (const HttpRoute& r : routes_) {
    if (r.path != head.path) continue;
    if (!allowed.empty()) allowed += ", ";
    allowed += r.method;
  }
  if (allowed.empty()) return HttpResponse::error(404, "No such path: " + clipForMessage(head.path));
  HttpResponse refusal = HttpResponse::error(
      405, clipForMessage(head.method, 16) + " is not allowed on " + head.path + "; use " + allowed + ".");
  refusal.headers.emplace_back("Allow", allowed);
  return refusal;
}

void HttpServer::dispatch(HttpRequest request, std::shared_ptr<ResponseChannel> channel) {
  // The route is looked up again because admit does not pass on the one it found.
  const HttpRoute* target = route(request);  // admitted, so it exists
  // Without a route, the channel is hung up instead of answered.
  if (target == nullptr) return channel->hangUp();
  // The task holds a pointer into routes_, which is const for the server's life; stop waits for
  // running handlers before the server goes away.
  pool_.submit([handler = &target->handler, request = std::move(request), channel = std::move(channel)] {
    if (channel->hungUp()) return;  // the client left (or the server stops) before a thread was free
    ResponseWriter writer(channel, request);
    try {
      (*handler)(request, writer);
      // The flag tells the writer whether the handler returned normally (false) or threw (true).
      writer.complete(false);
    } catch (...) {
      writer.complete(true);
    }
  });
}

}  // namespace kestrune::app
