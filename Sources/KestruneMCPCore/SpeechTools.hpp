// The tools that play speech through the app: speak, stop_speaking,
// read_in_reader and queue_speech.
#pragma once

#include "Arguments.hpp"
#include "SpeechPayload.hpp"
#include "ToolServices.hpp"

#include <cstddef>
#include <string>

namespace kestrune {

/// speak's limits, in user-perceived characters (both inclusive).
inline constexpr std::size_t speakTextLimit = 5000;
inline constexpr std::size_t waitTextLimit = 1000;  // with `wait`

struct SpeakArguments {
  SpeechPayload payload;  // with speed
  bool wait = false;
};

/// The text, its speak limit, `wait`, the wait limit, then the voice and the
/// speed: the first that fails is the answer.
Expected<SpeakArguments> parseSpeak(Arguments& arguments, const ToolServices& services);
/// Starts the speech on a thread of its own and answers when it ended
/// (`wait`), failed, or the start wait passed. A cancelled call asks the app
/// to stop.
Expected<std::string> speak(SpeakArguments arguments, const ToolCall& call);

/// POST /v1/stop.
Expected<std::string> stopSpeaking(NoArguments, const ToolCall& call);

/// read_in_reader and queue_speech: the text, then the voice (no speed).
Expected<SpeechPayload> parseSpeechText(Arguments& arguments, const ToolServices& services);
Expected<std::string> readInReader(SpeechPayload payload, const ToolCall& call);
/// Answers with the queue position the app reports, when it reports one.
Expected<std::string> queueSpeech(SpeechPayload payload, const ToolCall& call);

}  // namespace kestrune
