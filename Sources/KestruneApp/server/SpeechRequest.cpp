#include "server/SpeechRequest.hpp"

#include <nlohmann/json.hpp>

#include "KestruneCommon/Utf8.hpp"
#include "KestruneCommon/WireContract.hpp"

namespace kestrune::app {
using nlohmann::json;

Outcome<Utterance> readSpeechRequest(std::string_view body, const Synthesizer& synthesizer, ProfileStore& profiles,
                                     std::chrono::system_clock::time_point now, bool acceptsFormat) {
  const json request = json::parse(body, nullptr, false);
  if (request.is_discarded()) return Failure{"The request body is not valid JSON"};
  if (!request.is_object()) return Failure{"The request body must be a JSON object"};

  const auto input = request.find(wire::inputMember);
  if (input == request.end() || !input->is_string()) return Failure{"'input' must be a string"};
  Utterance utterance;
  utterance.text = input->get<std::string>();
  if (isBlank(utterance.text)) return Failure{"'input' is empty"};

  std::optional<double> speed;
  if (const auto given = request.find(wire::speedMember); given != request.end() && !given->is_null()) {
    if (!given->is_number()) return Failure{"'speed' must be a number"};
    const double value = given->get<double>();
    if (!(value >= Synthesizer::minimumSpeed && value <= Synthesizer::maximumSpeed)) {
      return Failure{"'speed' must be between 0.25 and 4"};
    }
    speed = value;
  }

  if (acceptsFormat) {
    if (const auto format = request.find(wire::responseFormatMember); format != request.end() && !format->is_null()) {
      if (!format->is_string() || format->get<std::string>() != wire::wavFormat) {
        return Failure{"'response_format' must be \"wav\""};
      }
    }
  }

  utterance.voice = synthesizer.defaultVoice();
  if (const auto voice = request.find(wire::voiceMember); voice != request.end() && !voice->is_null()) {
    if (!voice->is_string()) return Failure{"'voice' must be a string"};
    const std::string id = voice->get<std::string>();
    if (id.starts_with(wire::profilePrefix)) {
      const std::string name = id.substr(wire::profilePrefix.size());
      if (isBlank(name)) return Failure{"The profile name after \"profile:\" is empty"};
      const Profile profile = profiles.use(name, now).profile;
      if (profile.voice) {
        if (synthesizer.find(*profile.voice) == nullptr) {
          return Failure{"The profile \"" + name + "\" uses an unknown voice: " + *profile.voice};
        }
        utterance.voice = *profile.voice;
      }
      if (!speed && profile.speed) speed = profile.speed;
    } else if (synthesizer.find(id) == nullptr) {
      return Failure{"Unknown voice: " + id + " (GET /v1/voices lists the voices)"};
    } else {
      utterance.voice = id;
    }
  }
  utterance.speed = speed.value_or(1.0);
  return utterance;
}

}  // namespace kestrune::app
