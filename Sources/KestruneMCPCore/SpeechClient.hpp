// Discovery of the app's Local speech server and the client that talks to it.
#pragma once

#include "Errors.hpp"
#include "Json.hpp"
#include "Transport.hpp"

#include <memory>
#include <optional>
#include <string>

namespace kestrune {

struct Connection {
  int port = 0;       // 1 to 65535
  std::string token;  // not empty; never logged or shown
};

namespace DiscoveryFile {
/// <data home>/Kestrune/speech-server.json
std::string defaultURL();
/// Fails with ToolError::notRunning() for any unreadable or invalid file.
Expected<Connection> load(const std::string& path);
}  // namespace DiscoveryFile

/// Stateless apart from its two fixed fields; safe from any thread.
class SpeechClient {
 public:
  SpeechClient(std::string discoveryURL, std::unique_ptr<HTTPTransport> transport);

  /// The body of a 2xx reply, or the user-facing failure. Retries once after a 401.
  Expected<std::string> request(const std::string& method, const std::string& path,
                                const std::optional<json>& body, double timeout,
                                const std::string& feature) const;
  /// request(), then the body read as a JSON object.
  Expected<json> jsonObject(const std::string& method, const std::string& path,
                            const std::optional<json>& body, double timeout,
                            const std::string& feature) const;

  /// Takes the response by value so that a body (audio can be hundreds of
  /// megabytes) is moved out rather than copied.
  static Expected<std::string> check(HTTPResponse response, const std::string& feature);
  static std::optional<std::string> serverMessage(std::string_view body);

  const std::string& discoveryURL() const { return discoveryURL_; }
  /// Lets the transport get ready for a request that is about to come.
  void prepare() const { transport_->prepare(); }

 private:
  std::string discoveryURL_;
  std::unique_ptr<HTTPTransport> transport_;
};

}  // namespace kestrune
