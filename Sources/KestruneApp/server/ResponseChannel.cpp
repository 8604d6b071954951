/*
 * Buffers one response as a queue of byte segments between a handler thread and the event loop.
 * pushWhole and pushBounded append under the mutex and call wake only when the buffer was empty.
 * flushTo drains as much as the socket takes. hangUp discards everything and releases a handler
 * blocked in pushBounded.
 */
#include "server/ResponseChannel.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <utility>

namespace kestrune::app {

ResponseChannel::ResponseChannel(std::size_t capacity, std::function<void()> wake)
    : capacity_(capacity), wake_(std::move(wake)) {}

bool ResponseChannel::pushWhole(std::string bytes) {
  bool wasEmpty = false;
  {
    std::lock_guard lock(mutex_);
    // After finish or hang-up every push fails; an empty push succeeds without waking the loop.
    if (hungUp_ || finished_) return false;
    if (bytes.empty()) return true;
    // Only a push into an empty buffer wakes the loop; a non-empty buffer already had its wake.
    wasEmpty = buffered_ == 0;
    buffered_ += bytes.size();
    segments_.push_back(std::move(bytes));
  }
  if (wasEmpty) wake_();
  return true;
}

bool ResponseChannel::pushBounded(std::string bytes) {
  bool wasEmpty = false;
  {
    std::unique_lock lock(mutex_);
    // An empty buffer takes any size, so an oversized piece cannot wait forever.
    room_.wait(lock, [&] { return hungUp_ || buffered_ == 0 || buffered_ + bytes.size() <= capacity_; });
    if (hungUp_ || finished_) return false;
    if (bytes.empty()) return true;
    wasEmpty = buffered_ == 0;
    buffered_ += bytes.size();
    segments_.push_back(std::move(bytes));
  }
  if (wasEmpty) wake_();
  return true;
}

void ResponseChannel::finish(bool close) {
  {
    std::lock_guard lock(mutex_);
    if (hungUp_ || finished_) return;
    finished_ = true;
    close_ = close;
  }
  wake_();
}

ResponseChannel::Flushed ResponseChannel::flushTo(int fd) {
  Flushed result;
  {
    std::lock_guard lock(mutex_);
    while (!segments_.empty()) {
      // A few segments per call, so that a head and its body leave together.
      constexpr std::size_t batch = 8;
      iovec parts[batch];
      std::size_t count = 0;
      for (auto it = segments_.begin(); it != segments_.end() && count < batch; ++it, ++count) {
        // Only the front segment can be partly sent, so only the first iovec skips frontSent_
        // bytes.
        const std::size_t skip = count == 0 ? frontSent_ : 0;
        parts[count] = iovec{it->data() + skip, it->size() - skip};
      }
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = count;
      const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0) {
        // An interrupted call sent nothing and is simply retried.
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          result.blocked = true;
        } else {
          result.failed = true;
        }
        break;
      }
      result.progressed = result.progressed || sent > 0;
      // The sent count is walked across segments: with a 10-byte front of which 4 were sent and a
      // 20-byte next, sending 10 pops the front (6 left) and leaves frontSent_ at 4 in the next.
      auto left = static_cast<std::size_t>(sent);
      buffered_ -= left;
      while (left > 0) {
        const std::size_t rest = segments_.front().size() - frontSent_;
        if (left < rest) {
          frontSent_ += left;
          break;
        }
        left -= rest;
        segments_.pop_front();
        frontSent_ = 0;
      }
    }
    // Done needs the finish mark and an empty queue; a failed socket is never done.
    result.done = !result.failed && finished_ && segments_.empty();
    result.close = close_;
  }
  // Waiters in pushBounded are notified outside the lock, and only when bytes actually left.
  if (result.progressed) room_.notify_all();
  return result;
}

void ResponseChannel::hangUp() {
  {
    std::lock_guard lock(mutex_);
    if (hungUp_) return;
    hungUp_ = true;
    segments_.clear();
    buffered_ = 0;
    frontSent_ = 0;
  }
  room_.notify_all();
  // Requested last, without the mutex held, so stop callbacks cannot deadlock on the channel.
  stop_.request_stop();
}

}  // namespace kestrune::app
