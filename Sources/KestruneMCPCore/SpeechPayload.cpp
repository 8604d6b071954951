// The speech payload's arguments, read in the order the tools report them.
#include "SpeechPayload.hpp"

#include "KestruneCommon/WireContract.hpp"

#include <utility>

namespace kestrune {

// The voice is stored before the speed is read, so on a speed error `payload` already holds the
// voice; callers return that error and drop the payload.
Status<ToolError> readVoiceAndSpeed(const Arguments& arguments, bool withSpeed, SpeechPayload& payload) {
  auto voice = arguments.voiceSelector();
  if (!voice) return voice.error();
  payload.voice = std::move(*voice);
  if (!withSpeed) return Ok{};
  auto speed = arguments.optionalSpeed("speed");
  if (!speed) return speed.error();
  payload.speed = *speed;
  return Ok{};
}

Expected<SpeechPayload> parseSpeechPayload(Arguments& arguments, bool withSpeed) {
  auto text = arguments.takeText("text");
  if (!text) return text.error();
  // Voice and speed start empty and stay so unless readVoiceAndSpeed fills them.
  SpeechPayload payload{std::move(*text), std::nullopt, std::nullopt};
  if (auto rest = readVoiceAndSpeed(arguments, withSpeed, payload); !rest) return rest.error();
  return payload;
}

// Members are added only when set, so the app applies its own default voice and speed. The text is
// moved out, leaving `payload` unfit for reuse.
json speechBody(SpeechPayload&& payload) {
  json body = json::object();
  body[wire::inputMember] = std::move(payload.text.value);
  if (payload.voice) body[wire::voiceMember] = std::move(*payload.voice);
  if (payload.speed) body[wire::speedMember] = *payload.speed;
  return body;
}

}  // namespace kestrune
