// speak, stop_speaking, read_in_reader and queue_speech.
#include "SpeechTools.hpp"

#include "KestruneCommon/WireContract.hpp"
#include "Log.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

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

/// Runs on the speak call's own thread; it shares only the client and the
/// handoff, so it may outlive the call (and the runner) safely.
void runSpeakRequest(const SpeechClient& client, json body, const std::string& tool, Handoff<SpeechResult>& handoff) {
  try {
    auto reply = client.jsonObject("POST", wire::speakPath, std::move(body), speakTimeout, tool);
    if (!reply) {
      log(tool + " failed: " + reply.error().message);
      handoff.put(SpeechResult(reply.error()));
      return;
    }
    handoff.put(SpeechResult(playbackCompleted(*reply)));
  } catch (const std::exception& error) {
    handoff.put(SpeechResult(ToolError("Unexpected error: " + std::string(error.what()))));
  } catch (...) {
    handoff.put(SpeechResult(ToolError("Unexpected error: unknown failure")));
  }
}

/// Starts POST /v1/stop on a detached thread that holds only `client` and its
/// own copy of the tool name, so a cancellation handler can outlive the
/// runner safely. Nobody waits for it, and every failure is dropped.
void sendStop(std::shared_ptr<const SpeechClient> client, std::string tool) {
  std::thread([client = std::move(client), tool = std::move(tool)] {
    try {
      (void)client->request("POST", wire::stopPath, std::nullopt, shortTimeout, tool);
    } catch (...) {
      // Fire and forget.
    }
  }).detach();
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

}  // namespace

Expected<SpeakArguments> parseSpeak(Arguments& arguments, const ToolServices&) {
  auto text = arguments.takeText("text");
  if (!text) return text.error();
  const std::size_t count = text->characters;
  if (count > speakTextLimit) {
    return ToolError("Text is too long for speak (" + std::to_string(count) + " characters; the limit is " +
                     std::to_string(speakTextLimit) +
                     "). Use read_in_reader to read it with word highlighting, or save_audio to make an audio "
                     "file.");
  }
  auto wait = arguments.optionalBool("wait");
  if (!wait) return wait.error();
  const bool waitForEnd = wait->value_or(false);
  if (waitForEnd && count > waitTextLimit) {
    return ToolError::invalid("'wait' is only allowed for text up to " + std::to_string(waitTextLimit) +
                              " characters (this is " + std::to_string(count) +
                              "). Omit wait, or use read_in_reader.");
  }
  SpeakArguments parsed{{std::move(*text), std::nullopt, std::nullopt}, waitForEnd};
  if (auto rest = readVoiceAndSpeed(arguments, true, parsed.payload); !rest) return rest.error();
  return parsed;
}

Expected<std::string> speak(SpeakArguments arguments, const ToolCall& call) {
  const std::shared_ptr<const SpeechClient> client = call.services.client;
  // A cancelled call asks the app to stop; the call itself still ends through
  // the handoff or its wait limit. Both threads keep copies of what they use,
  // since they may outlive the call.
  call.context->onCancel([client, tool = call.tool] { sendStop(client, tool); });

  auto handoff = std::make_shared<Handoff<SpeechResult>>();
  std::thread([client, body = speechBody(std::move(arguments.payload)), tool = call.tool, handoff]() mutable {
    runSpeakRequest(*client, std::move(body), tool, *handoff);
  }).detach();

  auto result = handoff->wait(arguments.wait ? speakWaitTimeout : call.services.startWait);
  if (!result) return std::string("Speaking started.");
  if (!*result) return result->error();
  return std::string(**result ? "Spoken." : "Playback was interrupted before it finished.");
}

Expected<std::string> stopSpeaking(NoArguments, const ToolCall& call) {
  auto reply = call.services.client->request("POST", wire::stopPath, std::nullopt, shortTimeout, call.tool);
  if (!reply) return reply.error();
  return std::string("Stopped.");
}

Expected<SpeechPayload> parseSpeechText(Arguments& arguments, const ToolServices&) {
  return parseSpeechPayload(arguments, false);
}

Expected<std::string> readInReader(SpeechPayload payload, const ToolCall& call) {
  auto reply = call.services.client->request("POST", wire::readPath, speechBody(std::move(payload)), shortTimeout,
                                             call.tool);
  if (!reply) return reply.error();
  return std::string("Reading started in the Kestrune Reader.");
}

Expected<std::string> queueSpeech(SpeechPayload payload, const ToolCall& call) {
  auto reply = call.services.client->jsonObject("POST", wire::queuePath, speechBody(std::move(payload)),
                                                shortTimeout, call.tool);
  if (!reply) return reply.error();
  auto position = reply->find(wire::positionMember);
  if (position == reply->end() || !position->is_number()) return std::string("Queued.");
  return "Queued at position " + integerPart(*position) + ".";
}

}  // namespace kestrune
