// ResponseChannel: the bytes of one response on their way from a handler
// thread to the event loop, which alone touches the socket. A handler that
// streams is held while the buffer is full, so a client that reads slowly
// costs at most the capacity; the loop hangs the channel up when the client
// goes, which wakes the handler and requests its stop token.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>

namespace kestrune::app {

class ResponseChannel {
 public:
  /// `wake` tells the event loop that bytes or the end are waiting; it is
  /// called from the handler's thread, never with the channel's lock held.
  ResponseChannel(std::size_t capacity, std::function<void()> wake);

  // --- Handler side ---------------------------------------------------------
  /// Appends `bytes` at once whatever their size: for a response the handler
  /// already holds whole. False once hung up.
  bool pushWhole(std::string bytes);
  /// Appends `bytes` (at most the capacity) when the buffer has room for
  /// them, waiting meanwhile. False once hung up.
  bool pushBounded(std::string bytes);
  /// No more bytes will come; `close` ends the connection after them.
  void finish(bool close);
  bool hungUp() const { return stop_.stop_requested(); }
  /// Requested when the channel is hung up. Its callbacks run on the event
  /// loop's thread: they must be quick and must not wait for the handler.
  std::stop_token stopToken() const { return stop_.get_token(); }

  // --- Event loop side --------------------------------------------------------
  struct Flushed {
    bool progressed = false;  ///< the socket took some bytes
    bool blocked = false;     ///< bytes are left and the socket is full
    bool failed = false;      ///< the socket is broken
    bool done = false;        ///< finished and every byte sent
    bool close = false;       ///< done, and the connection should close
  };
  /// Sends what it can to the non-blocking socket `fd` without waiting.
  Flushed flushTo(int fd);
  /// The client is gone or the server stops: drops what waits, fails every
  /// later push, wakes a waiting handler and requests the stop token.
  void hangUp();

 private:
  const std::size_t capacity_;
  const std::function<void()> wake_;
  std::stop_source stop_;

  std::mutex mutex_;
  std::condition_variable room_;     ///< signalled when bytes leave or on hang-up
  std::deque<std::string> segments_;  ///< guarded by mutex_; unsent bytes in order
  std::size_t frontSent_ = 0;         ///< guarded by mutex_; of segments_.front()
  std::size_t buffered_ = 0;          ///< guarded by mutex_; unsent bytes in all
  bool finished_ = false;             ///< guarded by mutex_
  bool close_ = false;                ///< guarded by mutex_
  bool hungUp_ = false;               ///< guarded by mutex_
};

}  // namespace kestrune::app
