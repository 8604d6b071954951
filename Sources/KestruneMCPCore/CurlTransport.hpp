// The HTTP transport on libcurl.
#pragma once

#include "Transport.hpp"

#include <atomic>

namespace kestrune {

/// libcurl, opened with dlopen on the first send. One easy handle and one
/// connection per send; never a proxy, no redirects, http only.
class CurlTransport final : public HTTPTransport {
 public:
  CurlTransport() = default;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;
  /// Waits for a load that its prepare() started.
  ~CurlTransport() override;

  Expected<HTTPResponse, TransportError> send(const HTTPRequest& request) const override;
  /// Loads libcurl on a thread of its own (once per process, whichever
  /// transport asks first), so that a call's validation and the library's
  /// loading overlap.
  void prepare() const override;

 private:
  // Set by the one prepare() call that starts the load.
  mutable std::atomic<bool> startedLoad_{false};
};

}  // namespace kestrune
