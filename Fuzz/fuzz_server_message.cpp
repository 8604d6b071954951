// The input as a reply body from the speech server: serverMessage, check
// with the statuses the client tells apart, and the JSON reading of replies.
// Every message must be encodable, since it travels back in a tool result.
#include "FuzzCheck.hpp"

#include "Json.hpp"
#include "SpeechClient.hpp"
#include "Text.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

using namespace kestrune;

namespace {

constexpr std::size_t maxDepth = 512;  // encodeJSON and == recurse once per level
const std::string feature = "voice profiles";

void checkServerMessage(std::string_view body, const std::optional<std::string>& message) {
  if (message) fuzz::require(isValidUTF8(*message), "server message is not valid UTF-8", *message);
  // Not a JSON object: the message is the trimmed start of the body.
  if (!parseJSONObject(body)) {
    const std::string want = trimWhitespace(repairUTF8(body.substr(0, 300)));
    fuzz::require(message == (want.empty() ? std::nullopt : std::optional<std::string>(want)),
                  "wrong message from a body that is not a JSON object", message.value_or("<none>"));
  }
}

void checkStatus(long status, std::string_view body, const std::optional<std::string>& message) {
  const Expected<std::string> checked = SpeechClient::check(HTTPResponse{status, std::string(body)}, feature);
  if (status >= 200 && status <= 299) {
    if (!checked) fuzz::fail("a 2xx reply failed", checked.error().message);
    fuzz::require(*checked == body, "a 2xx body was changed");
    return;
  }
  if (checked) fuzz::fail("a reply with status " + std::to_string(status) + " succeeded");
  std::string want;
  if (status == 400) {
    want = "Kestrune refused the request: " + message.value_or("bad request") + ".";
  } else if (status == 401) {
    want = ToolError::tokenRejected().message;
  } else if (status == 404) {
    want = ToolError::needsUpdate(feature).message;
  } else {
    want = "Kestrune returned HTTP " + std::to_string(status) + (message ? ": " + *message : "") + ".";
  }
  fuzz::require(checked.error().message == want, "wrong failure for status " + std::to_string(status),
                checked.error().message);
  fuzz::require(encodeJSON(json(checked.error().message)).has_value(), "failure text cannot be encoded",
                checked.error().message);
}

/// A parsed reply writes out again and reads back as the same value.
void checkRoundTrip(std::string_view body) {
  auto value = parseJSON(body);
  if (!value || nestedDeeperThan(*value, maxDepth)) return;
  auto text = encodeJSON(*value);
  if (!text) fuzz::fail("a parsed value cannot be encoded");
  auto again = parseJSON(*text);
  if (!again) fuzz::fail("encoded text does not parse", *text);
  fuzz::require(*again == *value, "value changed through encoding", *text);
  fuzz::require(text->find('\n') == std::string::npos, "encoded text holds a raw line feed", *text);
  fuzz::require(parseJSONObject(body).has_value() == value->is_object(), "parseJSONObject disagrees with parseJSON");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> message = SpeechClient::serverMessage(body);
  checkServerMessage(body, message);
  for (long status : {200L, 204L, 299L, 0L, 199L, 300L, 400L, 401L, 404L, 500L, 503L})
    checkStatus(status, body, message);
  checkRoundTrip(body);
  return 0;
}
