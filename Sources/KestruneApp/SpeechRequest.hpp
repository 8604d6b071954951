#pragma once

#include "Profiles.hpp"
#include "SpeechService.hpp"
#include "Synthesizer.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <variant>

namespace kestrune::app {

/// A refused request body: the text of the 400 reply's "error".
struct BadRequest {
  std::string message;
};

/// Reads a speech request body {"input", "voice"?, "speed"?, "response_format"?}
/// into an utterance. "voice" is a voice id or "profile:<name>": a profile
/// gives its voice (the default voice when unassigned) and its speed, an
/// explicit "speed" wins, and an unknown profile is created unassigned. Every
/// profile use sets its lastUsed to `now`. "response_format" is accepted only
/// when `acceptsFormat`, and then only as "wav".
std::variant<Utterance, BadRequest> readSpeechRequest(std::string_view body, const Synthesizer& synthesizer,
                                                      ProfileStore& profiles, std::chrono::system_clock::time_point now,
                                                      bool acceptsFormat);

/// Whether `text` holds nothing but white space (Unicode's, in UTF-8).
bool isBlank(std::string_view text);

}  // namespace kestrune::app
