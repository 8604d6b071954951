/*
 * Runs a loopback HTTP/1.1 server for tests. The constructor binds an ephemeral port, writes the
 * discovery file and starts an accepting thread. acceptLoop gives each connection its own thread
 * running serve, which reads one request, records it, picks a reply with replyFor and writes it
 * through answer or answerWithFaults before closing. Every blocking wait polls the wake pipe
 * beside its socket, so the single byte the destructor writes there ends all of them together.
 * Token, routes, received requests and the connection list live in Impl behind one mutex, and the
 * condition variable wakes waitForRequests on each recorded request.
 */
#include "FakeSpeechServer.hpp"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace kestrune::test {
namespace {

using Clock = std::chrono::steady_clock;

// The unsigned char cast keeps tolower defined for bytes above 127; used to key headers
// case-insensitively and to compare the Expect value.
std::string lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Strips spaces and tabs at both ends, e.g. "  Bearer x \t" gives "Bearer x"; a value of only
// blanks gives an empty string.
std::string trimOWS(const std::string& text) {
  std::size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return {};
  std::size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

// Any unlisted code still goes out with a generic phrase, e.g. 418 becomes "418 Status".
const char* reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Reads errno, so it must be called straight after the failing call, before anything else can
// overwrite it.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("FakeSpeechServer: " + what + ": " + std::strerror(errno));
}

/// How a wait on a connection ended.
enum class Wake { deadline, stopped, peerClosed };

// The reply sources for one exact (method, path); replyFor tries handler, then queued front, then
// fallback, else 404.
struct Route {
  std::deque<ScriptedReply> queued;
  std::optional<ScriptedReply> fallback;
  std::function<ScriptedReply(const ReceivedRequest&)> handler;
};

// Held by shared_ptr both in the connection list and in its serving thread, so erasing it from the
// list never frees it under a running thread.
struct Conn {
  int fd = -1;        // guarded by Impl::mutex; -1 once closed
  bool done = false;  // guarded by Impl::mutex; set as the thread's last act
  std::thread thread; // touched only by the accepting thread, then by the destructor
};

}  // namespace

struct FakeSpeechServer::Impl {
  int listenFd = -1;
  // One byte is written at stop and never read, so the read end stays
  // readable: every poll that includes it wakes, now and later.
  int wakeRead = -1;
  // Written once, by the destructor.
  int wakeWrite = -1;
  std::thread acceptor;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;  // a request was recorded
  // Guarded by `mutex`:
  std::string token;
  // Keys are matched exactly, and the path is the whole request target, query string included.
  std::map<std::pair<std::string, std::string>, Route> routes;
  std::vector<ReceivedRequest> received;
  std::list<std::shared_ptr<Conn>> connections;
  // Counts every connection admitted to the list, including those whose request never parses.
  std::size_t accepted = 0;
  // Checked by acceptLoop under the lock, so no connection joins the list after the destructor has
  // walked it.
  bool stopping = false;

  void acceptLoop();
  void serve(const std::shared_ptr<Conn>& conn);
  std::optional<ReceivedRequest> readRequest(int fd);
  ScriptedReply replyFor(const ReceivedRequest& request);
  /// Returns true when the connection is to be reset rather than closed.
  bool answer(int fd, const ScriptedReply& reply);
  bool answerWithFaults(int fd, const ScriptedReply& reply, const std::string& head);
  bool writeBody(int fd, const ScriptedReply& reply, std::size_t length);
  void waitUntilSent(int fd, Clock::time_point deadline);

  Wake waitQuiet(int fd, std::optional<Clock::time_point> deadline);
  bool readSome(int fd, std::string& buffer);
  bool writeAll(int fd, std::string_view bytes);
  void closeConnection(Conn& conn, bool reset);
  void reapFinished();
};

// Waits for the deadline while reading and discarding client bytes, so a client that hangs up is
// noticed. The timeout gets one extra millisecond so poll does not wake just short of the deadline
// and spin: 250 ms left polls for 251. Without a deadline it returns only on stop or peer close; a
// poll error counts as stopped.
Wake FakeSpeechServer::Impl::waitQuiet(int fd, std::optional<Clock::time_point> deadline) {
  for (;;) {
    int timeoutMs = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return Wake::deadline;
      timeoutMs = static_cast<int>(std::min<long long>(left + 1, 60'000));
    }
    pollfd fds[2] = {{wakeRead, POLLIN, 0}, {fd, POLLIN, 0}};
    int n = ::poll(fds, 2, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Wake::stopped;
    if (fds[0].revents != 0) return Wake::stopped;
    if (fds[1].revents != 0) {
      char scratch[4096];
      ssize_t got = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
      if (got == 0) return Wake::peerClosed;
      if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Wake::peerClosed;
      // Extra bytes from the client are ignored.
    }
  }
}

// Blocks until at least one byte is appended; false on stop, end of stream or a hard error.
// MSG_DONTWAIT sends a spurious readiness back to poll instead of blocking past a stop.
bool FakeSpeechServer::Impl::readSome(int fd, std::string& buffer) {
  for (;;) {
    pollfd fds[2] = {{wakeRead, POLLIN, 0}, {fd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[0].revents != 0) return false;
    char chunk[16384];
    ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got > 0) {
      buffer.append(chunk, static_cast<std::size_t>(got));
      return true;
    }
    if (got == 0) return false;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
  }
}

// Loops over partial sends. MSG_NOSIGNAL makes a write to a closed peer fail with an error instead
// of raising SIGPIPE in the test process.
bool FakeSpeechServer::Impl::writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    pollfd fds[2] = {{wakeRead, POLLIN, 0}, {fd, POLLOUT, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[0].revents != 0) return false;
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    } else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return false;
    }
  }
  return true;
}

// Reads until the blank line ending the head, giving up once more than 1 MiB has arrived without
// one. Splitting at the first and last space makes the target everything between: "GET /v1/x
// HTTP/1.1" gives GET and /v1/x; a line with one space is rejected.
std::optional<ReceivedRequest> FakeSpeechServer::Impl::readRequest(int fd) {
  constexpr std::size_t maxHead = 1 << 20;
  std::string buffer;
  std::size_t headEnd;
  while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > maxHead || !readSome(fd, buffer)) return std::nullopt;
  }
  std::string head = buffer.substr(0, headEnd);
  std::string rest = buffer.substr(headEnd + 4);

  ReceivedRequest request;
  std::size_t lineEnd = head.find("\r\n");
  std::string requestLine = head.substr(0, lineEnd);
  std::size_t firstSpace = requestLine.find(' ');
  std::size_t lastSpace = requestLine.rfind(' ');
  if (firstSpace == std::string::npos || lastSpace == firstSpace) return std::nullopt;
  request.method = requestLine.substr(0, firstSpace);
  request.path = requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);

  // A head with no CRLF is only the request line, so the header loop is skipped.
  std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    pos = end + 2;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = lowercase(line.substr(0, colon));
    std::string value = trimOWS(line.substr(colon + 1));
    // Repeated names are joined: "X-A: 1" then "X-A: 2" give "1, 2".
    auto [it, inserted] = request.headers.emplace(name, value);
    if (!inserted) it->second += ", " + value;
  }

  // Without Content-Length the body is empty and bytes after the head are ignored; a value stoul
  // cannot parse drops the request.
  std::size_t length = 0;
  if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
    try {
      length = std::stoul(it->second);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  // 100 Continue is sent only while body bytes are still missing.
  if (auto it = request.headers.find("expect"); it != request.headers.end() &&
                                               lowercase(it->second) == "100-continue" && rest.size() < length) {
    if (!writeAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return std::nullopt;
  }
  while (rest.size() < length) {
    if (!readSome(fd, rest)) return std::nullopt;
  }
  // Bytes beyond the announced length are dropped.
  request.body = rest.substr(0, length);
  return request;
}

// A missing or wrong token gets 401 before the route lookup, so queued replies are not consumed.
// The handler is copied out and called after the lock is released, so it may itself call locking
// server methods such as enqueue.
ScriptedReply FakeSpeechServer::Impl::replyFor(const ReceivedRequest& request) {
  std::function<ScriptedReply(const ReceivedRequest&)> handler;
  {
    std::lock_guard lock(mutex);
    auto auth = request.headers.find("authorization");
    if (auth == request.headers.end() || auth->second != "Bearer " + token) {
      ScriptedReply unauthorized;
      unauthorized.status = 401;
      unauthorized.body = R"({"error":"unauthorized"})";
      return unauthorized;
    }
    auto route = routes.find({request.method, request.path});
    if (route != routes.end()) {
      if (route->second.handler) {
        handler = route->second.handler;
      } else if (!route->second.queued.empty()) {
        ScriptedReply reply = std::move(route->second.queued.front());
        route->second.queued.pop_front();
        return reply;
      } else if (route->second.fallback) {
        return *route->second.fallback;
      }
    }
  }
  if (handler) return handler(request);
  ScriptedReply notFound;
  notFound.status = 404;
  notFound.body = R"({"error":"not found"})";
  return notFound;
}

// Option order decides precedence: delay first, then drop, neverAnswer and raw, each of which
// skips the formatted reply. A delay ends early only on stop; a client that hangs up meanwhile
// still has the reply attempted. True comes only from the reset path in answerWithFaults.
bool FakeSpeechServer::Impl::answer(int fd, const ScriptedReply& reply) {
  if (reply.delay.count() > 0 && waitQuiet(fd, Clock::now() + reply.delay) == Wake::stopped) return false;
  if (reply.dropConnection) return false;
  if (reply.neverAnswer) {
    waitQuiet(fd, std::nullopt);
    return false;
  }
  if (reply.raw) {
    writeAll(fd, *reply.raw);
    return false;
  }

  const std::size_t bodyLength = reply.generateBody ? reply.generatedLength : reply.body.size();
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  // With body "{}" and announcedLength 10, 10 is announced, 2 bytes are sent and the close leaves
  // the client a short body.
  head += "Content-Length: " + std::to_string(reply.announcedLength.value_or(bodyLength)) + "\r\n";
  head += "Connection: close\r\n\r\n";

  if (reply.stallAfterHeaders) {
    if (writeAll(fd, head)) waitQuiet(fd, std::nullopt);
    return false;
  }
  // Each pause runs its full interval; a stop or a client hang-up ends the trickle where it
  // stands.
  if (reply.trickleInterval.count() > 0) {
    if (!writeAll(fd, head)) return false;
    for (char byte : reply.body) {
      if (waitQuiet(fd, Clock::now() + reply.trickleInterval) != Wake::deadline) return false;
      if (!writeAll(fd, std::string_view(&byte, 1))) return false;
    }
    return false;
  }
  if (reply.headerTrickleInterval.count() > 0 || reply.stallAfterBodyBytes || reply.resetAfterBodyBytes ||
      reply.generateBody) {
    return answerWithFaults(fd, reply, head);
  }
  // Head and body go out in one write.
  writeAll(fd, head + reply.body);
  return false;
}

// Both fault limits cap the body; the smaller wins and stalling is checked first, so body 100 with
// stallAfterBodyBytes 40 and resetAfterBodyBytes 10 sends 10 bytes, then stalls.
bool FakeSpeechServer::Impl::answerWithFaults(int fd, const ScriptedReply& reply, const std::string& head) {
  if (reply.headerTrickleInterval.count() > 0) {
    for (char byte : head) {
      if (waitQuiet(fd, Clock::now() + reply.headerTrickleInterval) != Wake::deadline) return false;
      if (!writeAll(fd, std::string_view(&byte, 1))) return false;
    }
  } else if (!writeAll(fd, head)) {
    return false;
  }

  std::size_t length = reply.generateBody ? reply.generatedLength : reply.body.size();
  if (reply.stallAfterBodyBytes) length = std::min(length, *reply.stallAfterBodyBytes);
  if (reply.resetAfterBodyBytes) length = std::min(length, *reply.resetAfterBodyBytes);
  if (!writeBody(fd, reply, length)) return false;

  if (reply.stallAfterBodyBytes) {
    waitQuiet(fd, std::nullopt);
    return false;
  }
  if (reply.resetAfterBodyBytes) {
    // Let the bytes reach the client first, so the reset comes mid-body
    // rather than in place of it.
    waitUntilSent(fd, Clock::now() + std::chrono::seconds(5));
    // Linger on with zero timeout makes the later close send RST and discard unsent data;
    // returning true tells closeConnection to skip the FIN.
    linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    return true;
  }
  return false;
}

// The generator fills one reused 1 MiB buffer: 2.5 MiB comes from calls at offsets 0, 1 MiB and 2
// MiB with sizes 1, 1 and 0.5 MiB.
bool FakeSpeechServer::Impl::writeBody(int fd, const ScriptedReply& reply, std::size_t length) {
  if (!reply.generateBody) return writeAll(fd, std::string_view(reply.body).substr(0, length));
  std::string chunk(std::size_t{1} << 20, '\0');
  for (std::size_t offset = 0; offset < length;) {
    const std::size_t size = std::min(chunk.size(), length - offset);
    reply.generateBody(offset, chunk.data(), size);
    if (!writeAll(fd, std::string_view(chunk.data(), size))) return false;
    offset += size;
  }
  return true;
}

// Checks every 5 ms until the queue is empty, the ioctl fails, the deadline passes, or a stop or
// hang-up ends the wait.
void FakeSpeechServer::Impl::waitUntilSent(int fd, Clock::time_point deadline) {
  // SIOCOUTQ counts the bytes the peer has not acknowledged yet.
  for (int unsent = 1; Clock::now() < deadline;) {
    if (::ioctl(fd, SIOCOUTQ, &unsent) != 0 || unsent == 0) return;
    if (waitQuiet(fd, Clock::now() + std::chrono::milliseconds(5)) != Wake::deadline) return;
  }
}

// Under the lock so the destructor's shutdown pass never sees a closed descriptor. done is set
// last, so reapFinished joins only threads about to return.
void FakeSpeechServer::Impl::closeConnection(Conn& conn, bool reset) {
  std::lock_guard lock(mutex);
  if (conn.fd >= 0) {
    // An orderly close sends FIN first; a reset must not, so that the client
    // sees only the RST that SO_LINGER 0 makes of the close.
    if (!reset) ::shutdown(conn.fd, SHUT_WR);
    ::close(conn.fd);
    conn.fd = -1;
  }
  conn.done = true;
}

// The descriptor is copied under the lock and then used without it; the destructor only shuts it
// down, so the number stays valid until closeConnection. The request is recorded before the reply,
// so waiters wake even when the reply stalls; an unreadable request closes without a record.
void FakeSpeechServer::Impl::serve(const std::shared_ptr<Conn>& conn) {
  int fd;
  {
    std::lock_guard lock(mutex);
    fd = conn->fd;
  }
  bool reset = false;
  if (std::optional<ReceivedRequest> request = readRequest(fd)) {
    {
      std::lock_guard lock(mutex);
      received.push_back(*request);
    }
    changed.notify_all();
    reset = answer(fd, replyFor(*request));
  }
  closeConnection(*conn, reset);
}

// Threads are moved out under the lock and joined outside it; run on each accept, this keeps the
// list to live connections.
void FakeSpeechServer::Impl::reapFinished() {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mutex);
    for (auto it = connections.begin(); it != connections.end();) {
      if ((*it)->done) {
        finished.push_back(std::move((*it)->thread));
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (std::thread& thread : finished) thread.join();
}

// A failed accept just loops. The thread is assigned before the next iteration, and the destructor
// joins this thread before touching conn->thread, so it always sees the assignment.
void FakeSpeechServer::Impl::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{wakeRead, POLLIN, 0}, {listenFd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[0].revents != 0) return;
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    reapFinished();
    auto conn = std::make_shared<Conn>();
    conn->fd = fd;
    {
      std::lock_guard lock(mutex);
      if (stopping) {
        ::close(fd);
        return;
      }
      connections.push_back(conn);
      ++accepted;
    }
    conn->thread = std::thread([this, conn] { serve(conn); });
  }
}

// Port 0 lets the kernel pick; getsockname reads the choice back. The socket already listens when
// the discovery file appears, so a client reading it can connect at once.
FakeSpeechServer::FakeSpeechServer(std::string dataHome, std::string token)
    : impl_(std::make_unique<Impl>()), token_(std::move(token)), dataHome_(std::move(dataHome)) {
  impl_->token = token_;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) fail("pipe2");
  impl_->wakeRead = pipeFds[0];
  impl_->wakeWrite = pipeFds[1];

  impl_->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl_->listenFd < 0) fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(impl_->listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
  if (::listen(impl_->listenFd, 64) != 0) fail("listen");
  socklen_t length = sizeof address;
  if (::getsockname(impl_->listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) fail("getsockname");
  port_ = ntohs(address.sin_port);

  writeDiscovery(port_, token_);
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->acceptLoop(); });
}

// Order matters: mark stopping and shut sockets down under the lock, write the wake byte, join the
// acceptor, then the connection threads, and close descriptors last. notify_all lets
// waitForRequests waiters recheck their predicate.
FakeSpeechServer::~FakeSpeechServer() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    for (const auto& conn : impl_->connections) {
      if (conn->fd >= 0) ::shutdown(conn->fd, SHUT_RDWR);
    }
  }
  char byte = 'x';
  // Retried only on EINTR.
  while (::write(impl_->wakeWrite, &byte, 1) < 0 && errno == EINTR) {
  }
  impl_->changed.notify_all();
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  // The acceptor has ended, so nothing adds to the list any more.
  for (const auto& conn : impl_->connections) {
    if (conn->thread.joinable()) conn->thread.join();
  }
  for (int fd : {impl_->listenFd, impl_->wakeRead, impl_->wakeWrite}) {
    if (fd >= 0) ::close(fd);
  }
}

// Uses token_, the value last passed to setToken on this thread.
HTTPRequest FakeSpeechServer::authorizedRequest(const std::string& method, const std::string& path,
                                                std::chrono::milliseconds timeout) const {
  HTTPRequest r;
  r.method = method;
  r.url = "http://127.0.0.1:" + std::to_string(port_) + path;
  r.headers["Authorization"] = "Bearer " + token_;
  r.timeout = timeout;
  return r;
}

std::string FakeSpeechServer::discoveryPath() const {
  return dataHome_ + "/Kestrune/speech-server.json";
}

// The JSON holds port and token; the fixed ".tmp" name sits beside the target so rename replaces
// it in one step.
void FakeSpeechServer::writeDiscovery(int port, const std::string& token) {
  std::string path = discoveryPath();
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  nlohmann::json content = {{"port", port}, {"token", token}};
  // Written beside and renamed into place, so a reader never sees half a file.
  std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << content.dump();
    if (!out) throw std::runtime_error("FakeSpeechServer: cannot write " + temporary);
  }
  std::filesystem::rename(temporary, path);
}

// token_ is written without the lock; only Impl's copy, read by replyFor, is guarded.
void FakeSpeechServer::setToken(const std::string& token) {
  token_ = token;
  std::lock_guard lock(impl_->mutex);
  impl_->token = token;
}

// operator[] creates the route on first use.
void FakeSpeechServer::enqueue(const std::string& method, const std::string& path, ScriptedReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{method, path}].queued.push_back(std::move(reply));
}

void FakeSpeechServer::setDefault(const std::string& method, const std::string& path, ScriptedReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{method, path}].fallback = std::move(reply);
}

void FakeSpeechServer::setHandler(const std::string& method, const std::string& path,
                                  std::function<ScriptedReply(const ReceivedRequest&)> handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{method, path}].handler = std::move(handler);
}

std::vector<ReceivedRequest> FakeSpeechServer::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

// The predicate absorbs spurious wakeups; false means fewer than count arrived before the timeout.
bool FakeSpeechServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->received.size() >= count; });
}

// Binding port 0 yields a free ephemeral port; the socket is closed without listening, so a
// connect there is refused.
int unusedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    fail("bind");
  }
  ::close(fd);  // never listened on, and the kernel hands ephemeral ports out in turn
  return ntohs(address.sin_port);
}

std::size_t FakeSpeechServer::acceptedConnections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

}  // namespace kestrune::test
