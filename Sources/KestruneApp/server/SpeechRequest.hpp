#pragma once

#include "server/Profiles.hpp"
#include "speech/SpeechService.hpp"
#include "speech/Synthesizer.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune::app {

/// Arrays and objects nested in a request body, the top-level object
/// included; a real request has one level. Deeper bodies are refused as
/// soon as the parser meets the level past this, before anything is built.
inline constexpr std::size_t maximumRequestDepth = 64;

/// Reads a speech request body {"input", "voice"?, "speed"?, "response_format"?}
/// into an utterance; without a voice it speaks with `defaultVoice` (one of
/// the synthesizer's). "voice" is a voice id or "profile:<name>": a profile
/// gives its voice (the default voice when unassigned) and its speed, an
/// explicit "speed" wins, and an unknown profile is created unassigned. Every
/// profile use sets its lastUsed to `now`. "response_format" is accepted only
/// when `acceptsFormat`, and then only as "wav". A refused body fails with
/// the text of the 400 reply's "error", which quotes at most a short piece
/// of what the client sent. Only the members above are kept from the body.
Outcome<Utterance> readSpeechRequest(std::string_view body, const Synthesizer& synthesizer,
                                     const std::string& defaultVoice, ProfileStore& profiles,
                                     std::chrono::system_clock::time_point now, bool acceptsFormat);

}  // namespace kestrune::app
