#pragma once

#include "server/Profiles.hpp"
#include "speech/SpeechService.hpp"
#include "speech/Synthesizer.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace kestrune::app {

/// Reads a speech request body {"input", "voice"?, "speed"?, "response_format"?}
/// into an utterance. "voice" is a voice id or "profile:<name>": a profile
/// gives its voice (the default voice when unassigned) and its speed, an
/// explicit "speed" wins, and an unknown profile is created unassigned. Every
/// profile use sets its lastUsed to `now`. "response_format" is accepted only
/// when `acceptsFormat`, and then only as "wav". A refused body fails with
/// the text of the 400 reply's "error".
Outcome<Utterance> readSpeechRequest(std::string_view body, const Synthesizer& synthesizer, ProfileStore& profiles,
                                     std::chrono::system_clock::time_point now, bool acceptsFormat);


}  // namespace kestrune::app
