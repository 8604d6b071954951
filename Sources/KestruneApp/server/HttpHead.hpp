// The request head of HTTP/1.x: where it ends as its bytes arrive
// (HeadScanner, which enforces the head limits byte by byte) and what it
// says (parseRequestHead). No I/O, so both can be tested and fuzzed alone.
#pragma once

#include "server/HttpLimits.hpp"

#include "KestruneCommon/Expected.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune::app {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

/// A request the server refuses: the status to answer and a short sentence
/// for the client. The sentence never holds more than a few dozen bytes of
/// what the client sent.
struct HttpError {
  int status = 400;
  std::string message;
};

/// A parsed request head. Every string is a copy of part of the head, so
/// the head limits bound them all.
struct RequestHead {
  std::string method;
  std::string target;  ///< as sent: "/path?query"
  std::string path;    ///< the target before any '?'
  std::string query;   ///< after the '?', without it
  int minorVersion = 1;  ///< HTTP/1.0 or HTTP/1.1
  HeaderList headers;    ///< in order, names as sent
  std::uint64_t contentLength = 0;  ///< 0 without a Content-Length
  bool transferEncoding = false;    ///< a Transfer-Encoding field is present
  bool keepAlive = true;            ///< from the version and the Connection field
  bool expectContinue = false;      ///< "Expect: 100-continue"

  /// The value of the first field named `name`, compared without case.
  std::optional<std::string_view> header(std::string_view name) const;
};

/// Finds the end of a request head in a buffer that grows as bytes arrive.
/// Each byte is looked at once. Fails as soon as the bytes so far break a
/// limit or the line syntax (a CR without LF, a bare LF, a NUL), so a client
/// never gets more than the limits into the buffer.
class HeadScanner {
 public:
  enum class State { NeedMore, Complete, Failed };

  explicit HeadScanner(const HttpLimits& limits);

  /// Scans what `buffer` holds beyond the bytes scanned before; the earlier
  /// bytes must be unchanged. After Complete or Failed it returns the same.
  State scan(std::string_view buffer);
  /// The most bytes a head may have: a buffer of one byte more always ends
  /// the scan.
  std::size_t maximumHead() const { return requestLineBytes_ + headerSectionBytes_; }
  /// When Complete: the head's size, its final blank line included.
  std::size_t headSize() const { return headSize_; }
  /// When Failed: why.
  const HttpError& error() const { return error_; }

 private:
  State fail(int status, std::string message);
  void endLine(std::size_t lfAt);

  std::size_t requestLineBytes_;
  std::size_t headerSectionBytes_;
  std::size_t headerFields_;
  State state_ = State::NeedMore;
  std::size_t scanned_ = 0;
  std::size_t lineStart_ = 0;
  std::size_t requestLineEnd_ = 0;  ///< 0 until the request line is complete
  std::size_t fields_ = 0;
  bool carriageReturn_ = false;  ///< the last byte was a CR
  std::size_t headSize_ = 0;
  HttpError error_;
};

/// Parses a whole head (ending with an empty line) as HeadScanner found it.
/// 400 for bad syntax, 505 for a version other than HTTP/1.x.
Expected<RequestHead, HttpError> parseRequestHead(std::string_view head);

/// ASCII letters compared without case, as field names and tokens are.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

/// At most `limit` bytes of `text` for an error message, bytes outside
/// printable ASCII as '?', and "..." when cut.
std::string clipForMessage(std::string_view text, std::size_t limit = 64);

}  // namespace kestrune::app
