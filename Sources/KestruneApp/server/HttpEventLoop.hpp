// HttpEventLoop: the one thread that accepts connections, reads requests
// and sends replies, never blocking on a client; handlers run elsewhere
// (see RequestSink). Enforces every HttpLimits bound on time and connections.
#pragma once

#include "server/HttpHead.hpp"
#include "server/HttpLimits.hpp"
#include "server/HttpMessage.hpp"
#include "Outcome.hpp"
#include "server/ResponseChannel.hpp"
#include "KestruneCommon/PosixIO.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kestrune::app {

/// What the loop asks of the server; called on the loop's thread, so both
/// must return quickly.
class RequestSink {
 public:
  virtual ~RequestSink() = default;
  /// A head has arrived: nothing to read its body and dispatch it, or the
  /// reply that refuses it (sent with Connection: close; the body is never read).
  virtual std::optional<HttpResponse> admit(const RequestHead& head) = 0;
  /// The whole request has arrived: have it answered through `channel`.
  virtual void dispatch(HttpRequest request, std::shared_ptr<ResponseChannel> channel) = 0;
};

class HttpEventLoop {
 public:
  /// Watches `listener` (bound, listening, non-blocking).
  static Outcome<std::unique_ptr<HttpEventLoop>> open(UniqueFd listener, const HttpLimits& limits,
                                                      RequestSink& sink);
  ~HttpEventLoop();
  HttpEventLoop(const HttpEventLoop&) = delete;
  HttpEventLoop& operator=(const HttpEventLoop&) = delete;

  /// Serves until stop(); then closes the listener and every connection,
  /// hanging up the channels of the requests in progress.
  void run();
  /// Makes run() return soon. Any thread.
  void stop();
  /// Stops taking connections and requests: the listener closes, and so does
  /// every connection as soon as no request on it is being answered (a
  /// reply in progress is sent whole first). Any thread.
  void drain();
  /// After drain(): waits until no connection is left, or `deadline`.
  /// True when none is left.
  bool waitUntilDrained(std::chrono::steady_clock::time_point deadline);

 private:
  using Clock = std::chrono::steady_clock;
  enum class Phase { Idle, Head, Body, Answering, Lingering, Closed };
  struct Connection;

  HttpEventLoop(UniqueFd listener, UniqueFd epoll, UniqueFd wakeFd, const HttpLimits& limits, RequestSink& sink);

  void accept();
  void admitConnection(UniqueFd fd);
  Connection* victim();
  void onEvent(Connection& c, std::uint32_t events);
  void read(Connection& c);
  void readHead(Connection& c, std::size_t got);
  void scanHead(Connection& c);
  void readBody(Connection& c, std::size_t got);
  void onHead(Connection& c, std::size_t headSize);
  void dispatch(Connection& c);
  void reply(Connection& c, const HttpResponse& response);
  void flush(Connection& c);
  void replied(Connection& c, bool close);
  void linger(Connection& c);
  void close(Connection& c);
  void expire(Clock::time_point now);
  void drainTurn();
  void takeWakeups();
  void watch(Connection& c);
  int timeoutMs(Clock::time_point now) const;
  std::shared_ptr<ResponseChannel> channelFor(std::uint64_t id);

  const HttpLimits limits_;
  RequestSink& sink_;
  UniqueFd listener_;
  UniqueFd epoll_;
  UniqueFd wakeFd_;  ///< an eventfd: handler threads and stop() poke the loop through it
  std::atomic<bool> stopping_{false};
  std::atomic<bool> draining_{false};

  std::mutex drainMutex_;
  std::condition_variable drained_;  ///< signalled when draining has closed the last connection
  bool empty_ = false;               ///< guarded by drainMutex_; set by the loop while draining

  std::mutex wakeMutex_;
  std::vector<std::uint64_t> woken_;  ///< guarded by wakeMutex_; connections whose channel has news

  // Owned by the loop's thread.
  std::map<std::uint64_t, std::unique_ptr<Connection>> connections_;  ///< by id, so oldest first
  std::uint64_t nextId_ = 2;                          ///< 0 and 1 tag the listener and the eventfd
  Clock::time_point listenerPausedUntil_ = Clock::time_point::min();
  std::array<char, 64 * 1024> scratch_{};
};

}  // namespace kestrune::app
