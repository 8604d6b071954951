// Writes message lines to the server socket without blocking the main loop:
// what the socket does not take now waits in a buffer and goes out when the
// main loop sees the socket writable.
#pragma once

#include <string>

#include <sigc++/connection.h>

#include <glibmm.h>

namespace kestrune::windows {

class MessageWriter {
 public:
  /// `fd` is non-blocking and stays owned by the caller.
  explicit MessageWriter(int fd) : fd_(fd) {}
  ~MessageWriter() { watch_.disconnect(); }
  MessageWriter(const MessageWriter&) = delete;
  MessageWriter& operator=(const MessageWriter&) = delete;

  /// Queues one whole line (newline included) and writes what it can.
  void send(std::string line);
  /// Writes what waits, waiting for the socket up to `limit` in all: for the
  /// last words before the program ends.
  void finish(int limitMilliseconds);

 private:
  /// Writes from the buffer; true while something is left and the socket works.
  bool flush();

  int fd_;
  std::string pending_;  ///< bytes not yet taken by the socket
  bool broken_ = false;  ///< the peer is gone: the reader side ends the program
  sigc::connection watch_;
};

}  // namespace kestrune::windows
