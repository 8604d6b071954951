#include "server/HttpEventLoop.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace kestrune::app {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t listenerTag = 0;
constexpr std::uint64_t wakeTag = 1;
/// Connections accepted per turn of the loop, after the turn's reads: a
/// flood of new connections cannot starve those already open, and a new one
/// has its first bytes read before more than this many others can push it
/// out (the unauthenticated cap is at least twice this by default).
constexpr std::size_t acceptBatch = 8;
/// How long accepting rests after the process ran out of descriptors.
constexpr auto acceptPause = 100ms;
constexpr auto never = std::chrono::steady_clock::time_point::max();

Failure systemFailure(const char* what) { return Failure{std::string(what) + ": " + std::strerror(errno)}; }

bool watchFd(int epoll, int op, int fd, std::uint32_t events, std::uint64_t tag) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = tag;
  return ::epoll_ctl(epoll, op, fd, &event) == 0;
}

}  // namespace

struct HttpEventLoop::Connection {
  Connection(std::uint64_t id, UniqueFd socket, const HttpLimits& limits)
      : id(id), fd(std::move(socket)), scanner(limits) {}

  const std::uint64_t id;
  UniqueFd fd;
  Phase phase = Phase::Idle;
  bool authenticated = false;               ///< an admitted head came on it
  std::uint32_t watched = 0;                ///< the epoll events registered
  Clock::time_point deadline = never;       ///< of the phase
  Clock::time_point sendDeadline = never;   ///< while the socket refuses reply bytes
  bool blocked = false;                     ///< the socket refused reply bytes
  std::string input;                        ///< head bytes and what came after them
  HeadScanner scanner;                      ///< over `input`
  HttpRequest request;                      ///< in Body: the head and the body so far
  std::shared_ptr<ResponseChannel> channel; ///< from an admitted head until its reply is sent
  std::size_t lingered = 0;                 ///< bytes dropped while lingering
};

Outcome<std::unique_ptr<HttpEventLoop>> HttpEventLoop::open(UniqueFd listener, const HttpLimits& limits,
                                                           RequestSink& sink) {
  UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) return systemFailure("epoll_create1");
  UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) return systemFailure("eventfd");
  if (!watchFd(epoll.get(), EPOLL_CTL_ADD, listener.get(), EPOLLIN, listenerTag) ||
      !watchFd(epoll.get(), EPOLL_CTL_ADD, wake.get(), EPOLLIN, wakeTag)) {
    return systemFailure("epoll_ctl");
  }
  return std::unique_ptr<HttpEventLoop>(
      new HttpEventLoop(std::move(listener), std::move(epoll), std::move(wake), limits, sink));
}

HttpEventLoop::HttpEventLoop(UniqueFd listener, UniqueFd epoll, UniqueFd wakeFd, const HttpLimits& limits,
                             RequestSink& sink)
    : limits_(limits), sink_(sink), listener_(std::move(listener)), epoll_(std::move(epoll)),
      wakeFd_(std::move(wakeFd)) {}

HttpEventLoop::~HttpEventLoop() = default;

void HttpEventLoop::stop() {
  stopping_ = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wakeFd_.get(), &one, sizeof one);
}

void HttpEventLoop::drain() {
  draining_ = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wakeFd_.get(), &one, sizeof one);
}

bool HttpEventLoop::waitUntilDrained(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(drainMutex_);
  return drained_.wait_until(lock, deadline, [this] { return empty_; });
}

void HttpEventLoop::run() {
  std::array<epoll_event, 64> events{};
  while (!stopping_) {
    const int count = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()),
                                   timeoutMs(Clock::now()));
    if (count < 0 && errno != EINTR) break;
    bool incoming = false;
    for (int i = 0; i < count; ++i) {
      const std::uint64_t tag = events[static_cast<std::size_t>(i)].data.u64;
      if (tag == listenerTag) {
        incoming = true;
      } else if (tag == wakeTag) {
        takeWakeups();
      } else if (const auto it = connections_.find(tag); it != connections_.end()) {
        onEvent(*it->second, events[static_cast<std::size_t>(i)].events);
      }
    }
    expire(Clock::now());
    if (incoming && listener_) accept();
    if (draining_) drainTurn();
    std::erase_if(connections_, [](const auto& entry) { return entry.second->phase == Phase::Closed; });
  }
  for (auto& entry : connections_) close(*entry.second);
  connections_.clear();
  listener_.reset();
}

// --- Connections --------------------------------------------------------------

void HttpEventLoop::accept() {
  for (std::size_t i = 0; i < acceptBatch; ++i) {
    const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      admitConnection(UniqueFd(fd));
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // The pending connection stays in the backlog; a level-triggered
      // listener would wake the loop for it at once, so rest a moment.
      watchFd(epoll_.get(), EPOLL_CTL_MOD, listener_.get(), 0, listenerTag);
      listenerPausedUntil_ = Clock::now() + acceptPause;
    }
    return;
  }
}

void HttpEventLoop::admitConnection(UniqueFd fd) {
  std::size_t open = 0;
  std::size_t unauthenticated = 0;
  for (const auto& entry : connections_) {
    if (entry.second->phase == Phase::Closed) continue;
    ++open;
    if (!entry.second->authenticated) ++unauthenticated;
  }
  // A cap of 0 would refuse everyone; it counts as 1.
  if (open >= std::max<std::size_t>(limits_.connections, 1) ||
      unauthenticated >= std::max<std::size_t>(limits_.unauthenticatedConnections, 1)) {
    Connection* old = victim();
    if (old == nullptr) {
      // Every place holds a request in progress: say so and close.
      const std::string busy = serialize(HttpResponse::error(503, "Too many connections."), true);
      [[maybe_unused]] const auto sent = ::send(fd.get(), busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      return;
    }
    close(*old);
  }
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::uint64_t id = nextId_++;
  auto connection = std::make_unique<Connection>(id, std::move(fd), limits_);
  connection->deadline = Clock::now() + limits_.idleTime;
  connection->watched = EPOLLIN | EPOLLRDHUP;
  if (!watchFd(epoll_.get(), EPOLL_CTL_ADD, connection->fd.get(), connection->watched, id)) return;
  connections_.emplace(id, std::move(connection));
}

HttpEventLoop::Connection* HttpEventLoop::victim() {
  // The oldest connection without an admitted head: all that a client
  // without the token can hold, and never one that a handler works for.
  for (auto& entry : connections_) {
    Connection& c = *entry.second;
    if (c.phase != Phase::Closed && !c.authenticated) return &c;
  }
  // Else the oldest one that waits for nothing: kept alive, or lingering.
  for (auto& entry : connections_) {
    Connection& c = *entry.second;
    if (c.phase == Phase::Idle || c.phase == Phase::Lingering) return &c;
  }
  return nullptr;
}

void HttpEventLoop::onEvent(Connection& c, std::uint32_t events) {
  if (c.phase == Phase::Closed) return;
  if ((events & EPOLLERR) != 0) return close(c);
  if (c.phase == Phase::Answering) {
    // The client hung up: the handler learns it through its channel.
    if ((events & (EPOLLRDHUP | EPOLLHUP)) != 0) return close(c);
    if ((events & EPOLLOUT) != 0) flush(c);
    return;
  }
  if ((events & EPOLLOUT) != 0) flush(c);  // a 100 Continue
  if (c.phase != Phase::Closed && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) != 0) read(c);
}

void HttpEventLoop::read(Connection& c) {
  std::size_t room = scratch_.size();
  if (c.phase == Phase::Idle || c.phase == Phase::Head) {
    // One byte past the largest head always ends the scan.
    const std::size_t limit = c.scanner.maximumHead() + 1;
    room = std::min(room, limit > c.input.size() ? limit - c.input.size() : 0);
  } else if (c.phase == Phase::Body) {
    room = std::min<std::size_t>(room, c.request.contentLength - c.request.body.size());
  }
  if (room == 0) return close(c);  // cannot happen: the scan or the body would have ended
  const ssize_t got = ::recv(c.fd.get(), scratch_.data(), room, 0);
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    return close(c);
  }
  if (got == 0) return close(c);  // the client closed, between requests or in the middle of one
  const auto size = static_cast<std::size_t>(got);
  switch (c.phase) {
    case Phase::Idle:
    case Phase::Head:
      return readHead(c, size);
    case Phase::Body:
      return readBody(c, size);
    case Phase::Lingering:
      c.lingered += size;
      if (c.lingered > limits_.lingerBytes) close(c);
      return;
    case Phase::Answering:
    case Phase::Closed:
      return;
  }
}

void HttpEventLoop::readHead(Connection& c, std::size_t got) {
  if (c.phase == Phase::Idle) {
    c.phase = Phase::Head;
    c.deadline = Clock::now() + limits_.headTime;  // from the first byte, however slow the rest
  }
  c.input.append(scratch_.data(), got);
  scanHead(c);
}

void HttpEventLoop::scanHead(Connection& c) {
  switch (c.scanner.scan(c.input)) {
    case HeadScanner::State::NeedMore:
      return;
    case HeadScanner::State::Failed:
      return reply(c, HttpResponse::error(c.scanner.error().status, c.scanner.error().message));
    case HeadScanner::State::Complete:
      return onHead(c, c.scanner.headSize());
  }
}

void HttpEventLoop::onHead(Connection& c, std::size_t headSize) {
  auto head = parseRequestHead(std::string_view(c.input).substr(0, headSize));
  if (!head) return reply(c, HttpResponse::error(head.error().status, head.error().message));
  // Authorisation and routing first, so that nobody learns more without the token.
  if (auto refusal = sink_.admit(*head)) return reply(c, *refusal);
  c.authenticated = true;
  if (head->transferEncoding) {
    return reply(c, HttpResponse::error(411, "A request body needs a Content-Length; chunked bodies are refused."));
  }
  const std::uint64_t length = head->contentLength;
  if (length > limits_.bodyBytes) {
    return reply(c, HttpResponse::error(
                        413, "The request body is larger than " + std::to_string(limits_.bodyBytes) + " bytes."));
  }

  c.request = HttpRequest{};
  static_cast<RequestHead&>(c.request) = std::move(*head);
  const std::size_t take = std::min<std::size_t>(length, c.input.size() - headSize);
  c.request.body.reserve(length);
  c.request.body.assign(c.input, headSize, take);
  c.input.erase(0, headSize + take);  // what is left is the start of the next request
  c.channel = channelFor(c.id);
  if (c.request.body.size() == length) return dispatch(c);

  c.phase = Phase::Body;
  c.deadline = Clock::now() + limits_.bodyTime + std::chrono::seconds(length / std::max<std::size_t>(limits_.bodyRate, 1));
  if (c.request.expectContinue && c.request.minorVersion == 1) {
    c.channel->pushWhole("HTTP/1.1 100 Continue\r\n\r\n");
    flush(c);
  }
}

void HttpEventLoop::readBody(Connection& c, std::size_t got) {
  c.request.body.append(scratch_.data(), got);
  if (c.request.body.size() == c.request.contentLength) dispatch(c);
}

void HttpEventLoop::dispatch(Connection& c) {
  c.phase = Phase::Answering;
  c.deadline = never;
  sink_.dispatch(std::move(c.request), c.channel);
  c.request = HttpRequest{};
  watch(c);
}

void HttpEventLoop::reply(Connection& c, const HttpResponse& response) {
  // After a pending 100 Continue, if there is one; the connection closes after it.
  if (!c.channel) c.channel = channelFor(c.id);
  c.channel->pushWhole(serialize(response, true));
  c.channel->finish(true);
  c.phase = Phase::Answering;
  c.deadline = never;
  c.input.clear();
  c.request = HttpRequest{};
  flush(c);
}

void HttpEventLoop::flush(Connection& c) {
  if (!c.channel) return;
  const ResponseChannel::Flushed flushed = c.channel->flushTo(c.fd.get());
  if (flushed.failed) return close(c);
  if (flushed.blocked) {
    // The stall clock runs from the last byte the client took.
    if (!c.blocked || flushed.progressed) c.sendDeadline = Clock::now() + limits_.sendStallTime;
    c.blocked = true;
  } else {
    c.blocked = false;
    c.sendDeadline = never;
  }
  if (flushed.done) return replied(c, flushed.close);
  watch(c);
}

void HttpEventLoop::replied(Connection& c, bool close) {
  c.channel.reset();
  c.blocked = false;
  c.sendDeadline = never;
  if (close) return linger(c);
  c.phase = Phase::Idle;
  c.deadline = Clock::now() + limits_.idleTime;
  c.scanner = HeadScanner(limits_);
  if (!c.input.empty()) {
    // The next request had begun to arrive with the last one.
    c.phase = Phase::Head;
    c.deadline = Clock::now() + limits_.headTime;
    scanHead(c);
    if (c.phase == Phase::Closed) return;
  }
  watch(c);
}

void HttpEventLoop::linger(Connection& c) {
  ::shutdown(c.fd.get(), SHUT_WR);
  c.phase = Phase::Lingering;
  c.deadline = Clock::now() + limits_.lingerTime;
  c.lingered = 0;
  c.input = std::string();
  c.request = HttpRequest{};
  watch(c);
}

void HttpEventLoop::close(Connection& c) {
  if (c.phase == Phase::Closed) return;
  if (c.channel) c.channel->hangUp();
  c.channel.reset();
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c.fd.get(), nullptr);
  c.fd.reset();
  c.phase = Phase::Closed;  // erased at the end of the loop's turn
  c.input = std::string();
  c.request = HttpRequest{};
}

void HttpEventLoop::watch(Connection& c) {
  if (c.phase == Phase::Closed) return;
  std::uint32_t wanted = EPOLLRDHUP;
  if (c.phase != Phase::Answering) wanted |= EPOLLIN;
  if (c.blocked) wanted |= EPOLLOUT;
  if (wanted == c.watched) return;
  if (!watchFd(epoll_.get(), EPOLL_CTL_MOD, c.fd.get(), wanted, c.id)) return close(c);
  c.watched = wanted;
}

void HttpEventLoop::drainTurn() {
  if (listener_) {
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listener_.get(), nullptr);
    listener_.reset();
    listenerPausedUntil_ = Clock::time_point::min();
  }
  bool left = false;
  for (auto& entry : connections_) {
    Connection& c = *entry.second;
    // A reply being made or sent, or one lingering for the client to read it, ends by itself.
    if (c.phase == Phase::Answering || c.phase == Phase::Lingering) {
      left = true;
    } else {
      close(c);
    }
  }
  if (left) return;
  {
    std::lock_guard lock(drainMutex_);
    empty_ = true;
  }
  drained_.notify_all();
}

// --- Time and wake-ups ----------------------------------------------------------

void HttpEventLoop::expire(Clock::time_point now) {
  if (listenerPausedUntil_ != Clock::time_point::min() && now >= listenerPausedUntil_) {
    watchFd(epoll_.get(), EPOLL_CTL_MOD, listener_.get(), EPOLLIN, listenerTag);
    listenerPausedUntil_ = Clock::time_point::min();
  }
  for (auto& entry : connections_) {
    Connection& c = *entry.second;
    if (c.phase == Phase::Closed) continue;
    if (now >= c.sendDeadline) {
      close(c);  // the client stopped reading
    } else if (now >= c.deadline) {
      if (c.phase == Phase::Head || c.phase == Phase::Body) {
        reply(c, HttpResponse::error(408, "The request took too long to arrive."));
      } else {
        close(c);  // idle, or done lingering
      }
    }
  }
}

int HttpEventLoop::timeoutMs(Clock::time_point now) const {
  Clock::time_point next = never;
  if (listenerPausedUntil_ != Clock::time_point::min()) next = listenerPausedUntil_;
  for (const auto& entry : connections_) {
    if (entry.second->phase == Phase::Closed) continue;
    next = std::min({next, entry.second->deadline, entry.second->sendDeadline});
  }
  if (next == never) return -1;
  if (next <= now) return 0;
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now);
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(wait.count(), 60'000));
}

std::shared_ptr<ResponseChannel> HttpEventLoop::channelFor(std::uint64_t id) {
  return std::make_shared<ResponseChannel>(limits_.streamBufferBytes, [this, id] {
    {
      std::lock_guard lock(wakeMutex_);
      woken_.push_back(id);
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wakeFd_.get(), &one, sizeof one);
  });
}

void HttpEventLoop::takeWakeups() {
  std::uint64_t count = 0;
  [[maybe_unused]] const auto got = ::read(wakeFd_.get(), &count, sizeof count);
  std::vector<std::uint64_t> ids;
  {
    std::lock_guard lock(wakeMutex_);
    ids.swap(woken_);
  }
  for (const std::uint64_t id : ids) {
    const auto it = connections_.find(id);
    if (it != connections_.end() && it->second->phase != Phase::Closed) flush(*it->second);
  }
}

}  // namespace kestrune::app
