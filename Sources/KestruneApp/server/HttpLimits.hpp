// HttpLimits: every bound the HTTP server keeps whatever its clients send.
// Together they cap what one connection may cost: at most one request head,
// one body and one response buffer in memory, and a deadline on each phase.
#pragma once

#include <chrono>
#include <cstddef>

namespace kestrune::app {

struct HttpLimits {
  // --- Request head (the parser's bounds) ---------------------------------
  /// The request line with its CRLF (and any empty lines before it); 414 beyond.
  /// Long enough for any path and query the app's routes take.
  std::size_t requestLineBytes = 8 * 1024;
  /// The header fields and the blank line that ends them; 431 beyond.
  std::size_t headerSectionBytes = 16 * 1024;
  /// Header fields in one request; 431 beyond. Real clients send about ten.
  std::size_t headerFields = 64;

  // --- Request body ---------------------------------------------------------
  /// The largest body read into memory; a larger Content-Length gets 413
  /// before any of it is read. 1 MiB of text is about a day of speech.
  std::size_t bodyBytes = 1024 * 1024;

  // --- Time -----------------------------------------------------------------
  /// From the first byte of a request head to its blank line, however the
  /// bytes trickle in: 408 and close after that.
  std::chrono::milliseconds headTime{10'000};
  /// A body must arrive within bodyTime plus one second per bodyRate bytes
  /// of its Content-Length: 408 and close after that.
  std::chrono::milliseconds bodyTime{10'000};
  std::size_t bodyRate = 64 * 1024;
  /// A connection with no request under way (new, or kept alive after a
  /// reply) is closed after this long.
  std::chrono::milliseconds idleTime{5'000};
  /// A reply the client does not read for this long (no byte accepted by the
  /// socket) closes the connection; the handler's writer then fails.
  std::chrono::milliseconds sendStallTime{30'000};
  /// After a reply that closes the connection (a refusal whose body was never
  /// read, an error), the rest of what the client sends is read and dropped
  /// for at most this long and this many bytes, so that closing with unread
  /// input does not reset the connection before the client reads the reply.
  std::chrono::milliseconds lingerTime{1'000};
  std::size_t lingerBytes = 256 * 1024;

  // --- Connections and threads ----------------------------------------------
  /// Open connections in all.
  std::size_t connections = 64;
  /// Connections that have not yet sent an authorised request head. Every
  /// local process looks the same (127.0.0.1), so this is the share that an
  /// unauthorised client can hold; see HttpServer for what happens at the cap.
  std::size_t unauthenticatedConnections = 16;
  /// Handler threads, started as requests need them. A request waits when
  /// all are busy; its connection is still watched meanwhile.
  std::size_t handlerThreads = 16;
  /// Bytes of a streamed reply buffered per connection before the handler's
  /// write() waits for the client to read.
  std::size_t streamBufferBytes = 64 * 1024;
};

}  // namespace kestrune::app
