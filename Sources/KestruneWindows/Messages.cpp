/*
 * Turns one JSON line from the server into typed Incoming values and builds the JSON lines sent
 * back. decodeLine parses the line, skips names that known() rejects, and hands each known member
 * to decodeMember. decodeMember dispatches on the name to a decode function, which checks the
 * shape and returns either the value or a sentence saying what is wrong. The first bad member ends
 * the line with that error, so no partial list is returned. The encoders build nlohmann::json
 * values that encodeMessage writes as one compact line.
 */
#include "Messages.hpp"

#include <cmath>
#include <limits>

#include "KestruneCommon/Utf8.hpp"
#include "KestruneCommon/DesktopContract.hpp"

namespace kestrune::windows {
namespace {

using namespace kestrune::desktop;

using Json = nlohmann::json;
using Error = std::string;
// Either a decoded value or the sentence telling why the JSON had the wrong shape.
template <class T>
using Decoded = Expected<T, Error>;

// Null when the name is absent; otherwise the pointer points into `object` and is valid only as
// long as it is.
const Json* member(const Json& object, const char* name) {
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

// Accepts integers from -1 up to INT_MAX; fractions and out-of-range numbers give nullopt. The -1
// serves Position's "nothing spoken", and callers that need a count reject it themselves, as
// decodeSpeech does.
std::optional<int> asIndex(const Json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  const auto n = value.get<std::int64_t>();
  if (n < -1 || n > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(n);
}

// Only finite numbers above zero pass: 1.25 passes, while 0, -1, NaN and infinity do not.
std::optional<double> asSpeed(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  const double v = value.get<double>();
  if (!std::isfinite(v) || v <= 0) return std::nullopt;
  return v;
}

/// [start, end] with 0 <= start <= end <= limit.
std::optional<Span> asSpan(const Json& value, int limit) {
  if (!value.is_array() || value.size() != 2) return std::nullopt;
  const auto start = asIndex(value[0]);
  const auto end = asIndex(value[1]);
  if (!start || !end || *start < 0 || *start > *end || *end > limit) return std::nullopt;
  return Span{*start, *end};
}

// Takes a pointer so callers can pass member()'s result directly: an absent member and a
// non-string both give nullopt.
std::optional<std::string> asString(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

Decoded<ReaderText> decodeReader(const Json& value) {
  const auto text = asString(value.is_object() ? member(value, textMember) : nullptr);
  const Json* spans = value.is_object() ? member(value, sentencesMember) : nullptr;
  if (!text || spans == nullptr || !spans->is_array()) return Error("a reader needs a text and its sentences");
  // length is the size of scalars(text), the bound every sentence span is checked against.
  ReaderText reader{*text, static_cast<int>(scalars(*text).size()), {}};
  reader.sentences.reserve(spans->size());
  for (const Json& s : *spans) {
    const auto span = asSpan(s, reader.length);
    if (!span) return Error("a sentence is not a [start, end] inside the text");
    // Touching sentences pass: after [0, 5], [5, 9] is kept and [4, 9] is refused as overlapping.
    if (!reader.sentences.empty() && span->start < reader.sentences.back().end)
      return Error("the sentences overlap or are out of order");
    reader.sentences.push_back(*span);
  }
  return reader;
}

Decoded<Position> decodePosition(const Json& value) {
  const Json* sentence = value.is_object() ? member(value, sentenceMember) : nullptr;
  // The sentence index may be -1, which asIndex allows.
  const auto index = sentence ? asIndex(*sentence) : std::nullopt;
  if (!index) return Error("a position needs a sentence index");
  Position position{*index, std::nullopt};
  const Json* word = member(value, wordMember);
  if (word != nullptr && !word->is_null()) {
    // The word is only checked to be an ordered, non-negative pair; no text length bounds it here.
    position.word = asSpan(*word, std::numeric_limits<int>::max());
    if (!position.word) return Error("a word is not a [start, end]");
  }
  return position;
}

Decoded<Reading> decodeReading(const Json& value) {
  const auto state = asString(value.is_object() ? member(value, stateMember) : nullptr);
  Reading reading;
  if (state == playingState) reading.state = ReadingState::playing;
  else if (state == pausedState) reading.state = ReadingState::paused;
  else if (state == stoppedState) reading.state = ReadingState::stopped;
  else return Error("a reading state is playing, paused or stopped");
  // Speed is optional, but when present it must be a positive number; null is refused here, unlike
  // in decodeProfile.
  if (const Json* speed = member(value, speedMessage)) {
    reading.speed = asSpeed(*speed);
    if (!reading.speed) return Error("a reading speed is a positive number");
  }
  return reading;
}

Decoded<Speech> decodeSpeech(const Json& value) {
  const Json* now = value.is_object() ? member(value, nowMember) : nullptr;
  const Json* queued = value.is_object() ? member(value, queuedMember) : nullptr;
  Speech speech;
  if (now != nullptr && !now->is_null()) {
    speech.now = asString(now);
    if (!speech.now) return Error("what speaks now is a string or null");
  }
  // A missing queued count means 0; -1, which asIndex allows, is refused.
  const auto count = queued ? asIndex(*queued) : std::optional<int>(0);
  if (!count || *count < 0) return Error("the queued count is a number");
  speech.queued = *count;
  return speech;
}

Decoded<Renders> decodeRenders(const Json& value) {
  if (!value.is_array()) return Error("renders are a list");
  Renders renders;
  for (const Json& r : value) {
    if (!r.is_object()) return Error("a render is an object");
    Render render;
    // Missing or non-string fields become empty strings rather than errors, so a render fails only
    // when it is not an object.
    render.book = asString(member(r, bookMember)).value_or("");
    render.output = asString(member(r, outputMember)).value_or("");
    render.progress = asString(member(r, progressMember)).value_or("");
    renders.push_back(std::move(render));
  }
  return renders;
}

Decoded<Profile> decodeProfile(const Json& value) {
  const auto name = asString(value.is_object() ? member(value, nameMember) : nullptr);
  if (!name) return Error("a profile needs a name");
  Profile profile{*name, std::nullopt, std::nullopt};
  if (const Json* voice = member(value, voiceMember); voice != nullptr && !voice->is_null()) {
    profile.voice = asString(voice);
    if (!profile.voice) return Error("a profile's voice is a string");
  }
  if (const Json* speed = member(value, speedMessage); speed != nullptr && !speed->is_null()) {
    profile.speed = asSpeed(*speed);
    if (!profile.speed) return Error("a profile's speed is a positive number");
  }
  return profile;
}

Decoded<Settings> decodeSettings(const Json& value) {
  if (!value.is_object()) return Error("settings are an object");
  Settings settings;
  const Json* server = member(value, serverMember);
  if (server == nullptr || !server->is_boolean()) return Error("settings say whether the server is on");
  settings.server = server->get<bool>();
  settings.defaultVoice = asString(member(value, defaultVoiceMember)).value_or("");
  if (const Json* voices = member(value, voicesMember)) {
    if (!voices->is_array()) return Error("voices are a list");
    for (const Json& v : *voices) {
      const auto id = asString(v.is_object() ? member(v, idMember) : nullptr);
      if (!id) return Error("a voice needs an id");
      // A voice without a usable name shows its id as its name.
      settings.voices.push_back({*id, asString(member(v, nameMember)).value_or(*id)});
    }
  }
  if (const Json* profiles = member(value, profilesMember)) {
    if (!profiles->is_array()) return Error("profiles are a list");
    for (const Json& p : *profiles) {
      auto profile = decodeProfile(p);
      // The first bad profile fails the whole settings message with that profile's error.
      if (!profile) return profile.error();
      settings.profiles.push_back(std::move(*profile));
    }
  }
  return settings;
}

/// Wraps a decoded value as an Incoming, or passes its error on.
template <class T>
Decoded<Incoming> incoming(Decoded<T> decoded) {
  if (!decoded) return decoded.error();
  return Incoming(std::move(*decoded));
}

Decoded<Incoming> decodeMember(const std::string& name, const Json& value) {
  if (name == readerMessage) return incoming(decodeReader(value));
  if (name == positionMessage) return incoming(decodePosition(value));
  if (name == readingMessage) return incoming(decodeReading(value));
  if (name == speechMessage) return incoming(decodeSpeech(value));
  if (name == rendersMessage) return incoming(decodeRenders(value));
  if (name == settingsMessage) return incoming(decodeSettings(value));
  if (name == showMessage) {
    // {} from older servers; a token that is no string is a malformed message.
    const Json* token = value.is_object() ? member(value, tokenMember) : nullptr;
    if (token == nullptr || token->is_null()) return Incoming(Show{});
    auto text = asString(token);
    // An empty string is refused like a non-string.
    if (!text || text->empty()) return Error("a show token is a non-empty string");
    return Incoming(Show{std::move(text)});
  }
  if (name == noticeMessage) {
    if (!value.is_string()) return Error("a notice is a sentence");
    return Incoming(Notice{value.get<std::string>()});
  }
  // Reached only for names outside known()'s list, which decodeLine already skips.
  return Error("");  // not ours: skipped without complaint
}

// Lists the message names decodeLine acts on; it must hold the same names decodeMember handles.
bool known(const std::string& name) {
  for (const char* n : {readerMessage, positionMessage, readingMessage, speechMessage, rendersMessage,
                        settingsMessage, showMessage, noticeMessage})
    if (name == n) return true;
  return false;
}

}  // namespace

Expected<std::vector<Incoming>, std::string> decodeLine(std::string_view line) {
  // Parsing without exceptions returns a discarded value on bad JSON, which is checked next.
  const Json message = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded() || !message.is_object()) return Error("not a JSON object");
  std::vector<Incoming> out;
  for (const auto& [name, value] : message.items()) {
    if (!known(name)) continue;
    auto decoded = decodeMember(name, value);
    // The error names the member, for example "speech: the queued count is a number".
    if (!decoded) return Error(name + ": " + decoded.error());
    out.push_back(std::move(*decoded));
  }
  return out;
}

std::string encodeMessage(const char* name, const nlohmann::json& value) {
  // dump(-1) writes compact JSON with no newline inside, so the appended newline ends exactly one
  // line; replace swaps invalid UTF-8 for U+FFFD instead of throwing.
  return Json{{name, value}}.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// An absent voice or speed is left out of the entry rather than written as null.
nlohmann::json encodeProfiles(const std::vector<Profile>& profiles) {
  Json list = Json::array();
  for (const Profile& p : profiles) {
    Json entry{{nameMember, p.name}};
    if (p.voice) entry[voiceMember] = *p.voice;
    if (p.speed) entry[speedMessage] = *p.speed;
    list.push_back(std::move(entry));
  }
  return list;
}

}  // namespace kestrune::windows
