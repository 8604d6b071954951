// The client of the app's Local speech server: discovery, authorisation with
// one retry after a 401, and the user-facing message for every failure.
#include "SpeechClient.hpp"

#include "KestruneCommon/Files.hpp"
#include "Text.hpp"

#include <utility>

namespace kestrune {
namespace {

// The most bytes of a non-JSON reply body that a failure message quotes.
constexpr std::size_t serverMessageBytes = 300;

}  // namespace

namespace DiscoveryFile {

// Each of the three failures, whether the file cannot be read, is not a JSON object or lacks
// connection fields, reads as "not running".
Expected<Connection> load(const std::string& path) {
  const Expected<std::string, int> bytes = readFile(path);
  if (!bytes) return ToolError::notRunning();
  const std::optional<json> object = parseJSONObject(*bytes);
  if (!object) return ToolError::notRunning();
  std::optional<Connection> connection = wire::connectionFrom(*object);
  if (!connection) return ToolError::notRunning();
  return std::move(*connection);
}

}  // namespace DiscoveryFile

SpeechClient::SpeechClient(std::string discoveryPath, std::unique_ptr<HTTPTransport> transport)
    : discoveryPath_(std::move(discoveryPath)), transport_(std::move(transport)) {}

Expected<std::string> SpeechClient::request(const std::string& method, std::string_view path,
                                            std::optional<json> body, std::chrono::milliseconds timeout,
                                            const std::string& feature) const {
  HTTPRequest request;
  request.method = method;
  request.timeout = timeout;
  request.headers["Accept"] = "application/json";
  // Serialised before anything else: an unencodable value sends nothing.
  if (body) {
    request.body = encodeJSON(*body);
    if (!request.body) return ToolError("Unexpected error: could not encode the request");
    body.reset();
    request.headers["Content-Type"] = "application/json";
  }

  // The discovery file is read again for every request, so a restarted app's new port and token
  // are picked up without restarting the client.
  Expected<Connection> connection = DiscoveryFile::load(discoveryPath_);
  if (!connection) return connection.error();

  // The loop runs at most twice: after one reload `retryAllowed` is false, so a second 401 reaches
  // check() and becomes tokenRejected.
  for (bool retryAllowed = true;; retryAllowed = false) {
    // The URL and token are rebuilt on each pass because the reload may have changed both.
    request.url = "http://127.0.0.1:" + std::to_string(connection->port);
    request.url += path;
    request.headers["Authorization"] = "Bearer " + connection->token;

    Expected<HTTPResponse, TransportError> response = transport_->send(request);
    if (!response) {
      // A refused connection means nothing listens on the port, which is reported like a missing
      // discovery file.
      switch (response.error().kind) {
        case TransportError::Kind::timedOut:
          return ToolError::timedOut();
        case TransportError::Kind::connectionRefused:
          return ToolError::notRunning();
        case TransportError::Kind::other:
          return ToolError("Could not reach Kestrune: " + response.error().describe());
      }
    }
    if (response->status == 401 && retryAllowed) {
      // The app may have restarted with a new token (and port) meanwhile.
      connection = DiscoveryFile::load(discoveryPath_);
      if (!connection) return connection.error();
      continue;
    }
    // Reached for any status other than 401, and for a 401 on the second pass.
    return check(std::move(*response), feature);
  }
}

Expected<json> SpeechClient::jsonObject(const std::string& method, std::string_view path,
                                        std::optional<json> body, std::chrono::milliseconds timeout,
                                        const std::string& feature) const {
  Expected<std::string> reply = request(method, path, std::move(body), timeout, feature);
  if (!reply) return reply.error();
  std::optional<json> object = parseJSONObject(*reply);
  if (!object) return ToolError("Kestrune returned an unreadable response.");
  return std::move(*object);
}

// 2xx hands back the body, while 404 means the app lacks this endpoint and is reported as needing
// an update for `feature`. Any other status is quoted with its server message: a 503 with
// {"error":"busy"} gives "Kestrune returned HTTP 503: busy."
Expected<std::string> SpeechClient::check(HTTPResponse response, const std::string& feature) {
  const long status = response.status;
  if (status >= 200 && status <= 299) return std::move(response.body);
  if (status == 400) {
    return ToolError("Kestrune refused the request: " + serverMessage(response.body).value_or("bad request") + ".");
  }
  if (status == 401) return ToolError::tokenRejected();
  if (status == 404) return ToolError::needsUpdate(feature);
  std::optional<std::string> message = serverMessage(response.body);
  return ToolError("Kestrune returned HTTP " + std::to_string(status) + (message ? ": " + *message : "") + ".");
}

// Looks for a JSON "error" string, then "error.message", then a top-level "message". A JSON object
// with none of these falls through and its raw text is quoted.
std::optional<std::string> SpeechClient::serverMessage(std::string_view body) {
  if (std::optional<json> object = parseJSONObject(body)) {
    auto error = object->find(wire::errorMember);
    if (error != object->end() && error->is_string()) return error->get<std::string>();
    if (error != object->end() && error->is_object()) {
      auto message = error->find("message");
      if (message != error->end() && message->is_string()) return message->get<std::string>();
    }
    auto message = object->find("message");
    if (message != object->end() && message->is_string()) return message->get<std::string>();
  }
  // repairUTF8 mends a multi-byte sequence that the 300-byte cut split. An empty or blank body
  // yields nothing, so check() uses its fallback wording.
  std::string text = trimWhitespace(repairUTF8(body.substr(0, serverMessageBytes)));
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace kestrune
