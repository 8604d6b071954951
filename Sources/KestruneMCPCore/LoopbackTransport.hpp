// The HTTP transport: a small HTTP/1.1 client of its own over a plain TCP
// socket, for the app's Local speech server on the loopback address.
#pragma once

#include "Transport.hpp"

namespace kestrune {

/// One connection per send, closed when the send ends; no proxy, no
/// redirects, http only. The host must be an IPv4 address or "localhost":
/// names are never looked up. Holds no state, so any number of threads may
/// send at once.
class LoopbackTransport final : public HTTPTransport {
 public:
  Expected<HTTPResponse, TransportError> send(const HTTPRequest& request) const override;
};

}  // namespace kestrune
