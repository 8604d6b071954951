// LoopbackTransport: connect, write the request, read the reply, all against
// one deadline. A client of its own rather than a general HTTP library: the
// speech app is always on this machine, over plain HTTP/1.1, and a library
// with its dozens of dependencies cost more to load than a whole exchange.
#include "LoopbackTransport.hpp"

#include "HTTPResponseParser.hpp"
#include "KestruneCommon/PosixIO.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <string_view>

namespace kestrune {
namespace {

using Clock = std::chrono::steady_clock;

/// Where a request goes: the address, and the Host field and request target
/// that name it.
struct Target {
  in_addr address{};
  std::uint16_t port = 80;
  std::string host;  // "host[:port]" as the URL gives it
  std::string path;  // from the first "/" on; "/" when the URL has none
};

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(a) == lower(b);
         });
}

TransportError badURL() { return TransportError::other("URL using bad/illegal format or missing URL"); }

/// "http://host[:port][/path]"; a URL without a scheme is taken as http.
Expected<Target, TransportError> parseURL(std::string_view url) {
  if (const std::size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    if (!startsWithIgnoringCase(url, "http://") || scheme != 4) return TransportError::other("Unsupported protocol");
    url.remove_prefix(scheme + 3);
  }
  Target target;
  const std::size_t slash = url.find('/');
  target.host = std::string(url.substr(0, slash));
  target.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));

  std::string_view name = target.host;
  if (const std::size_t colon = name.rfind(':'); colon != std::string_view::npos) {
    const std::string_view digits = name.substr(colon + 1);
    unsigned port = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (error != std::errc() || end != digits.data() + digits.size() || port > 65535) return badURL();
    target.port = static_cast<std::uint16_t>(port);
    name = name.substr(0, colon);
  }
  if (name.empty()) return badURL();
  // Names are not looked up: a resolver would load the system's name
  // services on the first send. An unknown host is one that cannot be reached.
  const std::string numeric = startsWithIgnoringCase(name, "localhost") && name.size() == 9 ? "127.0.0.1"
                                                                                          : std::string(name);
  if (::inet_pton(AF_INET, numeric.c_str(), &target.address) != 1) return TransportError::connectionRefused();
  return target;
}

bool hasHeader(const HTTPRequest& request, std::string_view name) {
  return std::any_of(request.headers.begin(), request.headers.end(), [&](const auto& entry) {
    return entry.first.size() == name.size() && startsWithIgnoringCase(entry.first, name);
  });
}

/// The request line and header fields. A POST, and any request with a body,
/// says how long the body is (a POST without content with "Content-Length:
/// 0": some servers otherwise wait for a body that never comes).
std::string requestHead(const HTTPRequest& request, const Target& target) {
  std::string head = request.method + " " + target.path + " HTTP/1.1\r\n";
  if (!hasHeader(request, "host")) head += "Host: " + target.host + "\r\n";
  if (!hasHeader(request, "accept")) head += "Accept: */*\r\n";
  for (const auto& [name, value] : request.headers) {
    head += name;
    head += value.empty() ? ":" : ": ";
    head += value;
    head += "\r\n";
  }
  if (request.method == "POST" || request.body) {
    head += "Content-Length: " + std::to_string(request.body ? request.body->size() : 0) + "\r\n";
  }
  head += "\r\n";
  return head;
}

/// Milliseconds left until `deadline`, rounded up; 0 once it has passed.
int millisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, 60 * 60 * 1000));
}

/// Waits for `events` on `fd` until the deadline: the events that came, or
/// nothing when the time is up.
std::optional<short> waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const int timeout = millisecondsLeft(deadline);
    if (timeout == 0) return std::nullopt;
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, timeout);
    if (ready > 0) return entry.revents;
    if (ready < 0 && errno != EINTR) return static_cast<short>(POLLERR);
  }
}

Expected<UniqueFd, TransportError> connectTo(const Target& target, Clock::time_point deadline) {
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return TransportError::connectionRefused();
  const int on = 1;
  (void)::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(target.port);
  address.sin_addr = target.address;
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return socket;
  if (errno != EINPROGRESS && errno != EINTR) return TransportError::connectionRefused();
  if (!waitFor(socket.get(), POLLOUT, deadline)) return TransportError::timedOut();
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
    return TransportError::connectionRefused();
  }
  return socket;
}

/// Writes the head and the body. A reply that arrives first ends the writing
/// (a server may answer from the head alone, say with a 401, and drop the
/// rest), as does a peer that stopped reading; the reply then tells.
std::optional<TransportError> sendRequest(int fd, std::string_view head, std::string_view body,
                                          Clock::time_point deadline) {
  std::array<std::string_view, 2> parts{head, body};
  std::size_t part = 0;
  while (part < parts.size()) {
    if (parts[part].empty()) {
      ++part;
      continue;
    }
    const std::optional<short> events = waitFor(fd, POLLOUT | POLLIN, deadline);
    if (!events) return TransportError::timedOut();
    if (*events & (POLLIN | POLLHUP | POLLERR)) return std::nullopt;
    std::array<iovec, 2> vectors{};
    std::size_t count = 0;
    for (std::size_t i = part; i < parts.size(); ++i) {
      vectors[count++] = iovec{const_cast<char*>(parts[i].data()), parts[i].size()};
    }
    msghdr message{};
    message.msg_iov = vectors.data();
    message.msg_iovlen = count;
    ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return std::nullopt;  // the peer went away: whatever it answered is read next
    }
    for (auto written = static_cast<std::size_t>(sent); written > 0 && part < parts.size();) {
      const std::size_t step = std::min(written, parts[part].size());
      parts[part].remove_prefix(step);
      written -= step;
      if (parts[part].empty()) ++part;
    }
  }
  return std::nullopt;
}

Expected<HTTPResponse, TransportError> receiveResponse(int fd, HTTPResponseParser& parser,
                                                       Clock::time_point deadline) {
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got > 0) {
      if (auto failure = parser.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)))) {
        return *failure;
      }
      if (parser.complete()) return parser.take();
      continue;
    }
    if (got == 0) return parser.finishAtClose();
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return TransportError::connectionRefused();
    if (!waitFor(fd, POLLIN, deadline)) return TransportError::timedOut();
  }
}

}  // namespace

Expected<HTTPResponse, TransportError> LoopbackTransport::send(const HTTPRequest& request) const {
  // The limit is for the whole exchange; zero or less expires at once rather
  // than meaning no limit.
  const auto deadline = Clock::now() + std::max(request.timeout, std::chrono::milliseconds(1));
  Expected<Target, TransportError> target = parseURL(request.url);
  if (!target) return target.error();

  Expected<UniqueFd, TransportError> socket = connectTo(*target, deadline);
  if (!socket) return socket.error();
  const std::string head = requestHead(request, *target);
  if (auto failure = sendRequest(socket->get(), head, request.body ? std::string_view(*request.body) : std::string_view(), deadline)) {
    return *failure;
  }
  HTTPResponseParser parser(request.method == "HEAD");
  return receiveResponse(socket->get(), parser, deadline);
}

}  // namespace kestrune
