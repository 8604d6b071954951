/*
 * Queues bytes in pending_ and writes as much as the non-blocking socket takes. A main-loop watch
 * writes the rest and stays connected while flush() returns true. Once a write fails hard, broken_
 * makes every later send a no-op.
 */
#include "MessageWriter.hpp"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <unistd.h>

namespace kestrune::windows {

void MessageWriter::send(std::string line) {
  if (broken_) return;
  // A non-empty buffer means a watch already exists, since one is connected whenever flush leaves
  // bytes.
  const bool waiting = !pending_.empty();
  pending_ += line;
  if (waiting) return;  // the watch is on; order is kept
  if (flush())
    watch_ = Glib::signal_io().connect([this](Glib::IOCondition) { return flush(); }, fd_,
                                       Glib::IOCondition::IO_OUT | Glib::IOCondition::IO_ERR |
                                           Glib::IOCondition::IO_HUP);
}

void MessageWriter::finish(int limitMilliseconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMilliseconds);
  while (!broken_ && flush()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd writable{fd_, POLLOUT, 0};
    ::poll(&writable, 1, static_cast<int>(left.count()));
  }
}

bool MessageWriter::flush() {
  std::size_t done = 0;
  while (done < pending_.size()) {
    const ssize_t n = ::write(fd_, pending_.data() + done, pending_.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      broken_ = true;
      pending_.clear();
      return false;
    }
  }
  // Erased once, after the loop: for example, 10 bytes pending, 6 written, then EAGAIN leaves 4
  // and returns true.
  pending_.erase(0, done);
  return !pending_.empty();
}

}  // namespace kestrune::windows
