/*
 * Turns the JSON body of a speech request into an Utterance or a BadRequest message. Fields are
 * checked in a fixed order, so the first problem found is the one reported. A "profile:" voice
 * goes through the ProfileStore along with `now`. isBlank, built on spaceLength, decides whether
 * the input text or a profile name holds anything but Unicode white space.
 */
#include "SpeechRequest.hpp"

#include <nlohmann/json.hpp>

namespace kestrune::app {
namespace {

using nlohmann::json;

constexpr std::string_view profilePrefix = "profile:";

/// Length of the white-space character at the start of `s` (UTF-8), or 0.
std::size_t spaceLength(std::string_view s) {
  // Reads s[0] without a size check; isBlank, the only caller, passes only non-empty views.
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // starts_with checks the length itself, so these two-byte forms need no size test.
  if (s.starts_with("\xC2\x85") || s.starts_with("\xC2\xA0")) return 2;  // NEL, NBSP
  if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80) {
    const auto d = static_cast<unsigned char>(s[2]);
    // U+2000..U+200A spaces, U+2028/2029 separators, U+202F narrow NBSP
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
  }
  // Three more three-byte spaces, whose leading bytes differ from the 0xE2 0x80 group above.
  if (s.starts_with("\xE2\x81\x9F") || s.starts_with("\xE3\x80\x80") || s.starts_with("\xE1\x9A\x80")) return 3;
  return 0;
}

}  // namespace

bool isBlank(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = spaceLength(text);
    // A single non-space character ends the scan, while an empty string counts as blank.
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

std::variant<Utterance, BadRequest> readSpeechRequest(std::string_view body, const Synthesizer& synthesizer,
                                                      ProfileStore& profiles, std::chrono::system_clock::time_point now,
                                                      bool acceptsFormat) {
  // With exceptions turned off, bad JSON yields a discarded value instead of a throw.
  const json request = json::parse(body, nullptr, false);
  if (request.is_discarded()) return BadRequest{"The request body is not valid JSON"};
  if (!request.is_object()) return BadRequest{"The request body must be a JSON object"};

  const auto input = request.find("input");
  if (input == request.end() || !input->is_string()) return BadRequest{"'input' must be a string"};
  Utterance utterance;
  utterance.text = input->get<std::string>();
  if (isBlank(utterance.text)) return BadRequest{"'input' is empty"};

  std::optional<double> speed;
  if (const auto given = request.find("speed"); given != request.end() && !given->is_null()) {
    if (!given->is_number()) return BadRequest{"'speed' must be a number"};
    const double value = given->get<double>();
    // The negated range test refuses every value that is not inside 0.25 to 4, including any for
    // which both comparisons are false.
    if (!(value >= Synthesizer::minimumSpeed && value <= Synthesizer::maximumSpeed)) {
      return BadRequest{"'speed' must be between 0.25 and 4"};
    }
    speed = value;
  }

  if (acceptsFormat) {
    if (const auto format = request.find("response_format"); format != request.end() && !format->is_null()) {
      if (!format->is_string() || format->get<std::string>() != "wav") {
        return BadRequest{"'response_format' must be \"wav\""};
      }
    }
  }

  utterance.voice = synthesizer.defaultVoice();
  if (const auto voice = request.find("voice"); voice != request.end() && !voice->is_null()) {
    if (!voice->is_string()) return BadRequest{"'voice' must be a string"};
    const std::string id = voice->get<std::string>();
    if (id.starts_with(profilePrefix)) {
      const std::string name = id.substr(profilePrefix.size());
      if (isBlank(name)) return BadRequest{"The profile name after \"profile:\" is empty"};
      // The profile is fetched through use() before its voice is checked against the synthesizer.
      const Profile profile = profiles.use(name, now);
      if (profile.voice) {
        if (synthesizer.find(*profile.voice) == nullptr) {
          return BadRequest{"The profile \"" + name + "\" uses an unknown voice: " + *profile.voice};
        }
        utterance.voice = *profile.voice;
      }
      // An explicit speed from the body wins; otherwise the profile's speed is used if set; with
      // neither, speed falls back to 1.0 below. For example, no "speed" in the body with a profile
      // speed of 1.5 gives 1.5.
      if (!speed && profile.speed) speed = profile.speed;
    } else if (synthesizer.find(id) == nullptr) {
      return BadRequest{"Unknown voice: " + id + " (GET /v1/voices lists the voices)"};
    } else {
      utterance.voice = id;
    }
  }
  utterance.speed = speed.value_or(1.0);
  return utterance;
}

}  // namespace kestrune::app
