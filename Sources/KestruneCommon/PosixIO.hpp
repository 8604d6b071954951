// POSIX descriptors and the loops every caller of read(2) and write(2)
// needs: ownership, retries after EINTR, whole reads and writes.
#pragma once

#include "Expected.hpp"

#include <cerrno>
#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace kestrune {

/// Owns one descriptor and closes it when it dies.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  /// Closes the descriptor held (if any) and takes `fd` instead.
  void reset(int fd = -1);
  /// Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

/// Calls `call` again while it fails with EINTR; returns its last result.
/// For system calls that return -1 (or a negative value) and set errno.
template <class Call>
auto retryOnInterrupt(Call&& call) {
  for (;;) {
    auto result = call();
    if (!(result < 0 && errno == EINTR)) return result;
  }
}

/// Reads `fd` to its end. Fails with the errno of a failed read, or with
/// EFBIG as soon as more than `limit` bytes arrive.
Expected<std::string, int> readAll(int fd, std::size_t limit = std::numeric_limits<std::size_t>::max());

/// Writes every byte of `parts`, in order, resuming after partial writes and
/// interruptions. Returns 0, or the errno of the write that failed (a write
/// that takes nothing counts as EPIPE).
int writeAll(int fd, std::span<const std::string_view> parts);
int writeAll(int fd, std::string_view bytes);

/// writeAll for a socket: a peer that has gone away is EPIPE, never SIGPIPE.
int sendAll(int socket, std::string_view bytes);

}  // namespace kestrune
