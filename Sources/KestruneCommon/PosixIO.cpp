/*
 * Implements the descriptor owner and the whole-transfer loops. readAll, writeAll and sendAll
 * retry EINTR through retryOnInterrupt and continue after short reads or writes. sendAll uses
 * MSG_NOSIGNAL on sockets.
 */
#include "PosixIO.hpp"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>

namespace kestrune {

void UniqueFd::reset(int fd) {
  // close(2) is not retried after EINTR: on Linux the descriptor is gone either way.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Expected<std::string, int> readAll(int fd, std::size_t limit) {
  std::string bytes;
  char chunk[65536];
  for (;;) {
    const ssize_t got = retryOnInterrupt([&] { return ::read(fd, chunk, sizeof chunk); });
    if (got < 0) return errno;
    if (got == 0) return bytes;
    // Compares against the limit minus the bytes held, so no sum can overflow. EFBIG comes from
    // the first chunk that would pass the limit, before that chunk is appended.
    if (static_cast<std::size_t>(got) > limit - std::min(limit, bytes.size())) return EFBIG;
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
}

int writeAll(int fd, std::span<const std::string_view> parts) {
  // On the stack: standard output's lines come through here.
  constexpr std::size_t maximumParts = 16;
  std::array<iovec, maximumParts> vectors;
  std::size_t first = 0, count = 0;  // vectors[first, count) are still to write
  std::size_t next = 0;              // the first part not yet in `vectors`
  for (;;) {
    // Once every queued vector is written, the array is refilled from the start.
    if (first == count) first = count = 0;
    while (next < parts.size() && count < maximumParts) {
      // Empty parts are never queued, so a zero return from a write always means no progress.
      if (!parts[next].empty()) vectors[count++] = {const_cast<char*>(parts[next].data()), parts[next].size()};
      ++next;
    }
    if (first == count) return 0;
    const ssize_t written = retryOnInterrupt([&] {
      return count - first == 1 ? ::write(fd, vectors[first].iov_base, vectors[first].iov_len)
                                : ::writev(fd, &vectors[first], static_cast<int>(count - first));
    });
    if (written < 0) return errno;
    if (written == 0) return EPIPE;
    auto done = static_cast<std::size_t>(written);
    while (first < count && done >= vectors[first].iov_len) done -= vectors[first++].iov_len;
    if (first < count) {
      vectors[first].iov_base = static_cast<char*>(vectors[first].iov_base) + done;
      vectors[first].iov_len -= done;
    }
  }
}

int writeAll(int fd, std::string_view bytes) { return writeAll(fd, std::span<const std::string_view>(&bytes, 1)); }

int sendAll(int socket, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = retryOnInterrupt([&] { return ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL); });
    if (sent < 0) return errno;
    if (sent == 0) return EPIPE;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return 0;
}

}  // namespace kestrune
