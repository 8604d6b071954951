// list_profiles and list_voices: the app's lists, one line per entry.
#include "ListingTools.hpp"

#include "KestruneCommon/WireContract.hpp"
#include "Text.hpp"

#include <charconv>
#include <utility>
#include <vector>

namespace kestrune {

namespace {

constexpr std::chrono::milliseconds listTimeout = std::chrono::seconds(30);

/// The shortest text that reads back as the same double, with at least one
/// fraction digit: 1 -> "1.0", 1.25 -> "1.25".
std::string speedText(double value) {
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (error != std::errc()) return "?";
  std::string text(buffer, end);
  // Worked examples: to_chars gives "1" for 1.0, which holds no '.', 'e' or 'E', so ".0" is added
  // to make "1.0". "1e+22" already holds an 'e' and "inf" or "nan" is not a number to extend, so
  // each is left as it is.
  if (text.find_first_of(".eE") == std::string::npos && text.find("inf") == std::string::npos &&
      text.find("nan") == std::string::npos) {
    text += ".0";
  }
  return text;
}

/// The array `key` of `reply` when every element is an object; else empty.
std::vector<json> objectList(const json& reply, const char* key) {
  auto member = reply.find(key);
  if (member == reply.end() || !member->is_array()) return {};
  std::vector<json> items;
  for (const auto& item : *member) {
    // One element that is not an object empties the whole list. A malformed reply then reads like
    // an empty one: profiles show the "No profiles yet" text and voices show "No voices are
    // available."
    if (!item.is_object()) return {};
    items.push_back(item);
  }
  return items;
}

/// The string member `key`, or nothing.
std::optional<std::string> stringMember(const json& object, const char* key) {
  auto member = object.find(key);
  if (member == object.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

std::string profileLine(const json& profile) {
  // A profile without a string name is still listed, as "?".
  std::string line = stringMember(profile, "name").value_or("?");
  if (auto voice = stringMember(profile, "voice")) {
    line += ": voice " + *voice;
  } else {
    line += ": unassigned (uses the default voice)";
  }
  // Any JSON number counts, integers included: a speed of 2 prints as "2.0" through speedText.
  if (auto speed = profile.find("speed"); speed != profile.end() && speed->is_number()) {
    line += ", speed " + speedText(speed->get<double>());
  }
  if (auto lastUsed = stringMember(profile, "lastUsed")) line += ", last used " + *lastUsed;
  return line;
}

std::string voiceLine(const json& voice) {
  std::string id = stringMember(voice, "id").value_or("?");
  // A voice without a name shows its id twice, for example "v1: v1 (?, ?)" when provider and
  // language are missing too.
  std::string name = stringMember(voice, "name").value_or(id);
  return id + ": " + name + " (" + stringMember(voice, "provider").value_or("?") + ", " +
         stringMember(voice, "language").value_or("?") + ")";
}

bool voiceMatches(const json& voice, const std::string& filter) {
  for (const char* key : {"name", "id", "provider"}) {
    auto value = stringMember(voice, key);
    // parseVoiceFilter has already lowercased the filter, so only the member's value is lowercased
    // here. An empty filter matches any voice that has at least one of these three string members.
    if (value && lowercased(*value).find(filter) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

Expected<std::string> listProfiles(NoArguments, const ToolCall& call) {
  auto reply = call.services.client->jsonObject("GET", wire::profilesPath, std::nullopt, listTimeout, "voice profiles");
  if (!reply) return reply.error();

  auto profiles = objectList(*reply, wire::profilesMember);
  // This is also reached when the member is missing or not an array.
  if (profiles.empty()) {
    return std::string(
        "No profiles yet. Any profile name you speak with is created automatically and shows in Kestrune as "
        "unassigned.");
  }
  std::vector<std::string> lines;
  for (const auto& profile : profiles) lines.push_back(profileLine(profile));
  return joinLines(lines);
}

Expected<VoiceFilter> parseVoiceFilter(Arguments& arguments, const ToolServices&) {
  auto filter = arguments.optionalString("filter");
  if (!filter) return filter.error();
  // Without a filter, listVoices keeps every voice.
  if (!*filter) return VoiceFilter{};
  return VoiceFilter{lowercased(**filter)};
}

Expected<std::string> listVoices(VoiceFilter filter, const ToolCall& call) {
  auto reply = call.services.client->jsonObject("GET", wire::voicesPath, std::nullopt, listTimeout, call.tool);
  if (!reply) return reply.error();

  const auto& wanted = filter.lowercased;
  std::vector<std::string> lines;
  for (const auto& voice : objectList(*reply, wire::voicesMember)) {
    if (!wanted || voiceMatches(voice, *wanted)) lines.push_back(voiceLine(voice));
  }
  // A filter that matches nothing gets its own message. The default voice line is added only after
  // at least one voice is listed, so it never follows one of these messages.
  if (lines.empty()) {
    if (wanted) return "No voices match \"" + *wanted + "\".";
    return std::string("No voices are available.");
  }
  // The default voice is read from the top level of the reply, next to the list, and not from any
  // voice entry.
  if (auto defaultVoice = stringMember(*reply, wire::defaultVoiceMember)) {
    lines.push_back("Default voice: " + *defaultVoice);
  }
  return joinLines(lines);
}

}  // namespace kestrune
