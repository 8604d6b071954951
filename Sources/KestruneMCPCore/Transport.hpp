// The blocking HTTP seam to the app's Local speech server.
#pragma once

#include "Errors.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace kestrune {

struct HTTPRequest {
  std::string method;                          // "GET", "POST"
  std::string url;                             // absolute, e.g. http://127.0.0.1:8080/v1/stop
  std::map<std::string, std::string> headers;  // at most one value per name
  std::optional<std::string> body;             // absent: no body is sent
  std::chrono::milliseconds timeout{60000};    // for the whole exchange
};

struct HTTPResponse {
  long status = 0;
  std::string body;  // empty when the server sent none
};

struct TransportError {
  enum class Kind { other, connectionRefused, timedOut };
  Kind kind = Kind::other;
  std::string text;  // only for `other`

  static TransportError other(std::string description) { return {Kind::other, std::move(description)}; }
  static TransportError connectionRefused() { return {Kind::connectionRefused, {}}; }
  static TransportError timedOut() { return {Kind::timedOut, {}}; }

  /// `other("...")` with the text as a quoted literal, or the case name.
  std::string describe() const;
  friend bool operator==(const TransportError& a, const TransportError& b) {
    return a.kind == b.kind && (a.kind != Kind::other || a.text == b.text);
  }
};

class HTTPTransport {
 public:
  virtual ~HTTPTransport() = default;
  /// Blocks until the exchange ends; safe to call from several threads at once.
  virtual Expected<HTTPResponse, TransportError> send(const HTTPRequest& request) const = 0;
};

}  // namespace kestrune
