// The tools that speak, read, queue and list: speak, read_in_reader,
// queue_speech, list_profiles, list_voices, and the speech payload they share.
#include "ToolRunner.hpp"

#include "KestruneCommon/WireContract.hpp"
#include "Log.hpp"
#include "Text.hpp"
#include "ToolCatalog.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace kestrune {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds speakTimeout = 900s;
// The speak request's own time-out plus a margin, so its answer always wins.
constexpr std::chrono::milliseconds speakWaitTimeout = 910s;
constexpr std::chrono::milliseconds shortTimeout = 30s;

/// The outcome of a speak request: whether playback completed, or its failure.
using SpeechResult = Expected<bool>;

/// "completed" false or 0 means interrupted; anything else, or nothing, completed.
bool playbackCompleted(const json& reply) {
  auto member = reply.find(wire::completedMember);
  if (member == reply.end()) return true;
  if (member->is_boolean()) return member->get<bool>();
  if (member->is_number()) return member->get<double>() != 0;
  return true;
}

/// The client takes an optional body: passing the json itself would convert
/// it into a temporary copy, text and all.
std::optional<json> requestBody(json&& body) { return std::optional<json>(std::move(body)); }

/// Runs on the speak call's own thread; it shares only the client and the
/// handoff, so it may outlive the call (and the runner) safely.
void runSpeakRequest(const std::shared_ptr<const SpeechClient>& client, const std::optional<json>& body,
                     const std::shared_ptr<Handoff<SpeechResult>>& handoff) {
  try {
    auto reply = client->jsonObject("POST", wire::speakPath, body, speakTimeout, "speak");
    if (!reply) {
      log("speak failed: " + reply.error().message);
      handoff->put(SpeechResult(reply.error()));
      return;
    }
    handoff->put(SpeechResult(playbackCompleted(*reply)));
  } catch (const std::exception& error) {
    handoff->put(SpeechResult(ToolError("Unexpected error: " + std::string(error.what()))));
  } catch (...) {
    handoff->put(SpeechResult(ToolError("Unexpected error: unknown failure")));
  }
}

/// The integer part of a JSON number in decimal, whatever its size.
std::string integerPart(const json& number) {
  if (number.is_number_unsigned()) return std::to_string(number.get<std::uint64_t>());
  if (number.is_number_integer()) return std::to_string(number.get<std::int64_t>());
  // Adding 0.0 turns -0.0 (from e.g. -0.5) into 0.
  double whole = std::trunc(number.get<double>()) + 0.0;
  char buffer[400];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, whole, std::chars_format::fixed, 0);
  if (error != std::errc()) return "0";
  return std::string(buffer, end);
}

/// The shortest text that reads back as the same double, with at least one
/// fraction digit: 1 -> "1.0", 1.25 -> "1.25".
std::string speedText(double value) {
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (error != std::errc()) return "?";
  std::string text(buffer, end);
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
  std::string line = stringMember(profile, "name").value_or("?");
  if (auto voice = stringMember(profile, "voice")) {
    line += ": voice " + *voice;
  } else {
    line += ": unassigned (uses the default voice)";
  }
  if (auto speed = profile.find("speed"); speed != profile.end() && speed->is_number()) {
    line += ", speed " + speedText(speed->get<double>());
  }
  if (auto lastUsed = stringMember(profile, "lastUsed")) line += ", last used " + *lastUsed;
  return line;
}

std::string voiceLine(const json& voice) {
  std::string id = stringMember(voice, "id").value_or("?");
  std::string name = stringMember(voice, "name").value_or(id);
  return id + ": " + name + " (" + stringMember(voice, "provider").value_or("?") + ", " +
         stringMember(voice, "language").value_or("?") + ")";
}

bool voiceMatches(const json& voice, const std::string& filter) {
  for (const char* key : {"name", "id", "provider"}) {
    auto value = stringMember(voice, key);
    if (value && lowercased(*value).find(filter) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

Expected<json> ToolRunner::payload(const Arguments& arguments, bool speed) const {
  // The text may be half a megabyte: copied once, straight into the body.
  auto text = arguments.textView("text");
  if (!text) return text.error();
  json body = json::object();
  body[wire::inputMember] = std::string(*text);

  auto voice = arguments.voiceSelector();
  if (!voice) return voice.error();
  if (*voice) body[wire::voiceMember] = **voice;

  if (speed) {
    auto value = arguments.optionalSpeed("speed");
    if (!value) return value.error();
    if (*value) body[wire::speedMember] = **value;
  }
  return body;
}

Expected<std::string> ToolRunner::speak(const json& arguments, const std::shared_ptr<RequestContext>& context) {
  auto args = Arguments::make(arguments, ToolCatalog::allowedArguments("speak"));
  if (!args) return args.error();
  auto text = args->text("text");
  if (!text) return text.error();

  const std::size_t count = characterCount(*text);
  const auto speakLimit = static_cast<std::size_t>(ToolCatalog::speakTextLimit);
  if (count > speakLimit) {
    return ToolError("Text is too long for speak (" + std::to_string(count) + " characters; the limit is " +
                     std::to_string(speakLimit) +
                     "). Use read_in_reader to read it with word highlighting, or save_audio to make an audio "
                     "file.");
  }
  auto wait = args->optionalBool("wait");
  if (!wait) return wait.error();
  const bool waitForEnd = wait->value_or(false);
  const auto waitLimit = static_cast<std::size_t>(ToolCatalog::waitTextLimit);
  if (waitForEnd && count > waitLimit) {
    return ToolError::invalid("'wait' is only allowed for text up to " + std::to_string(waitLimit) +
                              " characters (this is " + std::to_string(count) +
                              "). Omit wait, or use read_in_reader.");
  }
  auto body = payload(*args, true);
  if (!body) return body.error();

  // A cancelled call asks the app to stop; the call itself still ends through
  // the handoff or its wait limit.
  if (context) context->onCancel([client = std::shared_ptr<const SpeechClient>(client_)] { sendStop(client); });

  auto handoff = std::make_shared<Handoff<SpeechResult>>();
  std::thread([client = std::shared_ptr<const SpeechClient>(client_), request = std::optional<json>(std::move(*body)),
               handoff] {
    runSpeakRequest(client, request, handoff);
  }).detach();

  auto result = handoff->wait(waitForEnd ? speakWaitTimeout : startWait_);
  if (!result) return std::string("Speaking started.");
  if (!*result) return result->error();
  return std::string(**result ? "Spoken." : "Playback was interrupted before it finished.");
}

Expected<std::string> ToolRunner::readInReader(const json& arguments) {
  auto args = Arguments::make(arguments, ToolCatalog::allowedArguments("read_in_reader"));
  if (!args) return args.error();
  auto body = payload(*args, false);
  if (!body) return body.error();
  auto reply = client_->request("POST", wire::readPath, requestBody(std::move(*body)), shortTimeout, "read_in_reader");
  if (!reply) return reply.error();
  return std::string("Reading started in the Kestrune Reader.");
}

Expected<std::string> ToolRunner::queue(const json& arguments) {
  auto args = Arguments::make(arguments, ToolCatalog::allowedArguments("queue_speech"));
  if (!args) return args.error();
  auto body = payload(*args, false);
  if (!body) return body.error();
  auto reply = client_->jsonObject("POST", wire::queuePath, requestBody(std::move(*body)), shortTimeout, "queue_speech");
  if (!reply) return reply.error();
  auto position = reply->find(wire::positionMember);
  if (position == reply->end() || !position->is_number()) return std::string("Queued.");
  return "Queued at position " + integerPart(*position) + ".";
}

Expected<std::string> ToolRunner::listProfiles(const json& arguments) {
  auto args = Arguments::make(arguments, ToolCatalog::allowedArguments("list_profiles"));
  if (!args) return args.error();
  auto reply = client_->jsonObject("GET", wire::profilesPath, std::nullopt, shortTimeout, "voice profiles");
  if (!reply) return reply.error();

  auto profiles = objectList(*reply, wire::profilesMember);
  if (profiles.empty()) {
    return std::string(
        "No profiles yet. Any profile name you speak with is created automatically and shows in Kestrune as "
        "unassigned.");
  }
  std::vector<std::string> lines;
  for (const auto& profile : profiles) lines.push_back(profileLine(profile));
  return joinLines(lines);
}

Expected<std::string> ToolRunner::listVoices(const json& arguments) {
  auto args = Arguments::make(arguments, ToolCatalog::allowedArguments("list_voices"));
  if (!args) return args.error();
  auto filterArgument = args->optionalString("filter");
  if (!filterArgument) return filterArgument.error();
  std::optional<std::string> filter;
  if (*filterArgument) filter = lowercased(**filterArgument);

  auto reply = client_->jsonObject("GET", wire::voicesPath, std::nullopt, shortTimeout, "list_voices");
  if (!reply) return reply.error();

  std::vector<std::string> lines;
  for (const auto& voice : objectList(*reply, wire::voicesMember)) {
    if (!filter || voiceMatches(voice, *filter)) lines.push_back(voiceLine(voice));
  }
  if (lines.empty()) {
    if (filter) return "No voices match \"" + *filter + "\".";
    return std::string("No voices are available.");
  }
  if (auto defaultVoice = stringMember(*reply, wire::defaultVoiceMember)) lines.push_back("Default voice: " + *defaultVoice);
  return joinLines(lines);
}

}  // namespace kestrune
