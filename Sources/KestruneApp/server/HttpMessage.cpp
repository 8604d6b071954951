/*
 * Builds the bytes of HTTP/1.1 responses. responseHead writes the status line, then the framing
 * and Connection fields that the server decides, then the caller's own fields with CR and LF
 * blanked and any server-owned names dropped. serialize puts a whole body behind a head framed by
 * that body's length. error wraps a message as a JSON object through the local string escaper.
 */
#include "server/HttpMessage.hpp"

#include <array>
#include <utility>

namespace kestrune::app {
namespace {

// Names are compared without case, so a handler's "content-length" is dropped just as
// "Content-Length" would be; responseHead writes these three fields itself from the framing and
// the close flag.
bool serverOwned(std::string_view name) {
  return equalsIgnoringCase(name, "Content-Length") || equalsIgnoringCase(name, "Transfer-Encoding") ||
         equalsIgnoringCase(name, "Connection");
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  // CR and LF become a space rather than being removed, so the field keeps its length but stays on
  // one line: "a\r\nX: y" is sent as "a  X: y".
  const auto clean = [&out](std::string_view s) {
    for (char c : s) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  };
  clean(name);
  out += ": ";
  clean(value);
  out += "\r\n";
}

/// A JSON string of `text`; non-ASCII bytes pass as they are.
std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      constexpr char hex[] = "0123456789abcdef";
      out += "\\u00";
      out.push_back(hex[(c >> 4) & 0xf]);
      out.push_back(hex[c & 0xf]);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

HttpResponse HttpResponse::json(int status, std::string body) {
  return HttpResponse{status, "application/json", std::move(body), {}};
}

HttpResponse HttpResponse::error(int status, std::string_view message) {
  return json(status, "{\"error\":" + jsonString(message) + "}");
}

std::string_view reasonPhrase(int status) {
  static constexpr std::array<std::pair<int, std::string_view>, 20> phrases{{
      {100, "Continue"},
      {200, "OK"},
      {201, "Created"},
      {204, "No Content"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {411, "Length Required"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
  }};
  // A linear search over the twenty entries; any status not listed gets "Unknown" in the status
  // line.
  for (const auto& [code, phrase] : phrases) {
    if (code == status) return phrase;
  }
  return "Unknown";
}

std::string responseHead(int status, std::string_view contentType, const HeaderList& headers,
                         const BodyFraming& framing, bool close) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
  out += reasonPhrase(status);
  out += "\r\n";
  // Fields go out in a fixed order: Content-Type, then the framing fields, then Connection, then
  // the caller's fields.
  if (!contentType.empty()) appendField(out, "Content-Type", contentType);
  if (framing.contentLength) appendField(out, "Content-Length", std::to_string(*framing.contentLength));
  if (framing.chunked) appendField(out, "Transfer-Encoding", "chunked");
  appendField(out, "Connection", close ? "close" : "keep-alive");
  for (const auto& [name, value] : headers) {
    if (!serverOwned(name)) appendField(out, name, value);
  }
  out += "\r\n";
  return out;
}

std::string serialize(const HttpResponse& response, bool close) {
  std::string out = responseHead(response.status, response.contentType, response.headers,
                                 BodyFraming{response.body.size(), false}, close);
  out += response.body;
  return out;
}

}  // namespace kestrune::app
