// What every speech request to the app carries: the text, the voice and the
// speed, read from a call's arguments and turned into the request body.
#pragma once

#include "Arguments.hpp"
#include "Errors.hpp"
#include "Json.hpp"

#include <optional>
#include <string>

namespace kestrune {

struct SpeechPayload {
  TextArgument text;
  std::optional<std::string> voice;  // "profile:<name>" or a voice id; none: the default voice
  std::optional<double> speed;       // within the app's bounds; none: the voice's own
};

/// Reads the voice (a valid profile wins, and `voice` is then not read) and,
/// when `withSpeed`, the speed, in that order, into `payload`.
Status<ToolError> readVoiceAndSpeed(const Arguments& arguments, bool withSpeed, SpeechPayload& payload);

/// The text, then readVoiceAndSpeed.
Expected<SpeechPayload> parseSpeechPayload(Arguments& arguments, bool withSpeed);

/// The request body: "input", "voice" when chosen, "speed" when given. The
/// text is moved in, not copied.
json speechBody(SpeechPayload&& payload);

}  // namespace kestrune
