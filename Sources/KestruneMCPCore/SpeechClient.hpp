// Discovery of the app's Local speech server and the client that talks to it.
#pragma once

#include "Errors.hpp"
#include "KestruneCommon/WireContract.hpp"
#include "Json.hpp"
#include "Transport.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace kestrune {

using wire::Connection;

namespace DiscoveryFile {
/// Fails with ToolError::notRunning() for any unreadable or invalid file.
Expected<Connection> load(const std::string& path);
}  // namespace DiscoveryFile

/// Stateless apart from its two fixed fields; safe from any thread.
class SpeechClient {
 public:
  SpeechClient(std::string discoveryPath, std::unique_ptr<HTTPTransport> transport);

  /// The body of a 2xx reply, or the user-facing failure. Retries once after
  /// a 401. `body` is consumed: encoded once, then dropped, so that a long
  /// text is held twice at most while the request runs.
  Expected<std::string> request(const std::string& method, std::string_view path, std::optional<json> body,
                                std::chrono::milliseconds timeout, const std::string& feature) const;
  /// request(), then the body read as a JSON object.
  Expected<json> jsonObject(const std::string& method, std::string_view path, std::optional<json> body,
                            std::chrono::milliseconds timeout, const std::string& feature) const;

  /// Takes the response by value so that a body (audio can be hundreds of
  /// megabytes) is moved out rather than copied.
  static Expected<std::string> check(HTTPResponse response, const std::string& feature);
  static std::optional<std::string> serverMessage(std::string_view body);

  const std::string& discoveryPath() const { return discoveryPath_; }

 private:
  std::string discoveryPath_;
  std::unique_ptr<HTTPTransport> transport_;
};

}  // namespace kestrune
