// The messages of the HTTP server: a request as its handler sees it, a whole
// response, and the head that the server writes before a whole or a
// streamed body.
#pragma once

#include "server/HttpHead.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::app {

/// A request whose head and body have arrived whole.
struct HttpRequest : RequestHead {
  std::string body;  ///< Content-Length bytes, within HttpLimits::bodyBytes
};

/// A whole response. Content-Length, Transfer-Encoding and Connection are
/// the server's: such fields in `headers` are dropped.
struct HttpResponse {
  int status = 200;
  std::string contentType;  ///< none sent when empty
  std::string body;
  HeaderList headers;

  /// `status` with an application/json body.
  static HttpResponse json(int status, std::string body);
  /// {"error": message} with `status`; `message` must not hold client input
  /// longer than clipForMessage leaves.
  static HttpResponse error(int status, std::string_view message);
};

/// How the body after a head is framed.
struct BodyFraming {
  std::optional<std::uint64_t> contentLength;  ///< nothing: chunked (HTTP/1.1) or up to the close (HTTP/1.0)
  bool chunked = false;
};

/// The status line and header section, ending with the blank line. CR and
/// LF in header names and values become spaces, so a field cannot split.
std::string responseHead(int status, std::string_view contentType, const HeaderList& headers,
                         const BodyFraming& framing, bool close);

/// The head and body of `response` in one string, for the server's own replies.
std::string serialize(const HttpResponse& response, bool close);

/// The reason phrase of the statuses the server uses; "Unknown" otherwise.
std::string_view reasonPhrase(int status);

}  // namespace kestrune::app
