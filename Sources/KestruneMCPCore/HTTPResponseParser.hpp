// Reads one HTTP/1.x reply from the bytes of a connection, as they arrive:
// the status line, the header fields, and the body framed by Content-Length,
// chunked coding or the end of the connection.
#pragma once

#include "Transport.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

/// The limits on a reply's head: longer lines or more head bytes than these
/// fail the exchange rather than grow the helper's memory without end.
struct HTTPHeadLimits {
  std::size_t lineBytes = 100 * 1024;   // one line with its line ending
  std::size_t totalBytes = 300 * 1024;  // every head line, interim replies included
};

/// One reply, fed in pieces. Failures are the transport's: a reply that is
/// cut short is `connectionRefused` (the connection was lost), one that is
/// not HTTP or breaks its own framing is `other` with a short description.
class HTTPResponseParser {
 public:
  /// `bodiless`: the request was a HEAD, so no reply to it has a body.
  explicit HTTPResponseParser(bool bodiless, HTTPHeadLimits limits = {});

  /// Takes the next bytes of the connection. Returns a failure as soon as the
  /// reply cannot be read; bytes after a complete reply are ignored.
  std::optional<TransportError> feed(std::string_view bytes);
  /// True once the whole reply has arrived.
  bool complete() const { return stage_ == Stage::done; }
  /// The peer closed its side: the reply, or why there is none.
  Expected<HTTPResponse, TransportError> finishAtClose();
  /// The reply; only once complete().
  HTTPResponse take() { return HTTPResponse{status_, std::move(body_)}; }

 private:
  enum class Stage { statusLine, headers, lengthBody, chunkSize, chunkData, chunkEnd, trailers, untilClose, done };

  std::optional<TransportError> feedHead(std::string_view& bytes);
  std::optional<TransportError> headLine(std::string_view line);
  std::optional<TransportError> statusLine(std::string_view line);
  std::optional<TransportError> headerField(std::string_view line);
  std::optional<TransportError> endOfHead();
  std::optional<TransportError> feedChunked(std::string_view& bytes);
  std::optional<TransportError> append(std::string_view bytes);

  const bool bodiless_;
  const HTTPHeadLimits limits_;
  Stage stage_ = Stage::statusLine;
  std::string line_;             // the head or chunk line being assembled
  std::size_t headBytes_ = 0;    // head bytes so far, interim replies included
  bool anyBytes_ = false;        // something arrived at all
  long status_ = 0;
  std::optional<std::uint64_t> contentLength_;
  bool chunked_ = false;
  std::uint64_t remaining_ = 0;  // of the body (lengthBody) or of the chunk (chunkData)
  std::string body_;
};

}  // namespace kestrune
