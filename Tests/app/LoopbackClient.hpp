// A blocking HTTP/1.1 client on 127.0.0.1 for the server tests, reading
// replies with code of its own (not the server's), and the waits and
// measures those tests share.
#pragma once

#include "server/HttpHead.hpp"

#include "KestruneCommon/PosixIO.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace kestrune::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// The process's resident memory, from /proc/self/statm.
inline long residentKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Reply {
  int status = 0;
  app::HeaderList headers;
  std::string body;

  std::string header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (app::equalsIgnoringCase(key, name)) return value;
    }
    return "";
  }
};

/// A blocking client on one connection; every wait has a deadline.
class Client {
 public:
  explicit Client(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    connected_ = fd_ && ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }

  bool connected() const { return connected_; }
  int fd() const { return fd_.get(); }
  void close() { fd_.reset(); }

  /// All of `data`, or false when the server closed or time ran out.
  bool send(std::string_view data, Clock::duration within = 10s) { return sendSome(data, within) == data.size(); }

  /// What the socket took of `data` before the server closed or time ran out.
  std::size_t sendSome(std::string_view data, Clock::duration within) {
    const auto deadline = Clock::now() + within;
    std::size_t sent = 0;
    while (sent < data.size()) {
      pollfd p{fd_.get(), POLLOUT, 0};
      if (::poll(&p, 1, remainingMs(deadline)) <= 0) break;
      const ssize_t n = ::send(fd_.get(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    return sent;
  }

  /// The next response (a 100 Continue counts as one), or nothing when the
  /// connection ended or time ran out first.
  std::optional<Reply> read(Clock::duration within = 10s) {
    const auto deadline = Clock::now() + within;
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline)) return std::nullopt;
    }
    Reply reply;
    const std::string head = buffer_.substr(0, end + 2);
    buffer_.erase(0, end + 4);
    if (!head.starts_with("HTTP/1.1 ") || head.size() < 12) return std::nullopt;
    reply.status = std::stoi(head.substr(9, 3));
    for (std::size_t at = head.find("\r\n") + 2; at < head.size();) {
      const std::size_t lineEnd = head.find("\r\n", at);
      const std::string line = head.substr(at, lineEnd - at);
      const std::size_t colon = line.find(": ");
      if (colon != std::string::npos) reply.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
      at = lineEnd + 2;
    }
    if (reply.status == 100) return reply;
    if (const std::string length = reply.header("Content-Length"); !length.empty()) {
      if (!take(std::stoul(length), deadline, reply.body)) return std::nullopt;
    } else if (reply.header("Transfer-Encoding") == "chunked") {
      for (;;) {
        while ((end = buffer_.find("\r\n")) == std::string::npos) {
          if (!fill(deadline)) return std::nullopt;
        }
        const std::size_t size = std::stoul(buffer_.substr(0, end), nullptr, 16);
        buffer_.erase(0, end + 2);
        std::string chunk;
        if (!take(size + 2, deadline, chunk)) return std::nullopt;
        if (size == 0) break;
        reply.body += chunk.substr(0, size);
      }
    } else {
      while (fill(deadline)) {
      }
      if (!eof_) return std::nullopt;
      reply.body = std::exchange(buffer_, {});
    }
    return reply;
  }

  /// Exactly `count` raw bytes, or fewer when the connection ended or time ran out.
  std::string readBytes(std::size_t count, Clock::duration within = 10s) {
    std::string bytes;
    take(count, Clock::now() + within, bytes);
    return bytes;
  }

  /// True when the server closed the connection (end or reset) in time;
  /// whatever it sent before is kept in received().
  bool closedWithin(Clock::duration within) {
    const auto deadline = Clock::now() + within;
    while (fill(deadline)) {
    }
    return eof_;
  }
  const std::string& received() const { return buffer_; }

 private:
  static int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
  }

  bool take(std::size_t count, Clock::time_point deadline, std::string& out) {
    while (buffer_.size() < count) {
      if (!fill(deadline)) {
        out = std::exchange(buffer_, {});
        return false;
      }
    }
    out = buffer_.substr(0, count);
    buffer_.erase(0, count);
    return true;
  }

  /// Reads what is there; false at the end, on a reset or at the deadline.
  bool fill(Clock::time_point deadline) {
    if (eof_) return false;
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, remainingMs(deadline)) <= 0) return false;
    char chunk[64 * 1024];
    const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  UniqueFd fd_;
  bool connected_ = false;
  bool eof_ = false;
  std::string buffer_;
};

/// Set once by one thread, awaited with a deadline by another.
class Signal {
 public:
  void set() {
    // Notified under the lock, so a waiter that returns may destroy the signal.
    std::lock_guard lock(mutex_);
    set_ = true;
    at_ = Clock::now();
    changed_.notify_all();
  }
  bool waitFor(Clock::duration within) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, within, [this] { return set_; });
  }
  Clock::time_point at() {
    std::lock_guard lock(mutex_);
    return at_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
  Clock::time_point at_;
};

/// Waits until `holds` or the deadline; true if it held.
template <class Condition>
bool eventually(Condition holds, Clock::duration within = 10s) {
  const auto deadline = Clock::now() + within;
  while (!holds()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace kestrune::test
