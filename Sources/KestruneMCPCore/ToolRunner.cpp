// Construction, routing of tool names, the stop_speaking tool and shutdown.
#include "ToolRunner.hpp"

#include "KestruneCommon/WireContract.hpp"
#include "ToolCatalog.hpp"

#include <exception>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace kestrune {

namespace {
constexpr std::chrono::milliseconds stopTimeout = std::chrono::seconds(30);
}  // namespace

ToolRunner::ToolRunner(std::shared_ptr<SpeechClient> client, std::string appExecutable,
                       std::shared_ptr<ProcessRunning> processRunner, std::string home, Clock now,
                       std::chrono::milliseconds startWait)
    : client_(std::move(client)),
      appExecutable_(std::move(appExecutable)),
      processRunner_(std::move(processRunner)),
      home_(std::move(home)),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })),
      startWait_(startWait) {}

Expected<std::string> ToolRunner::call(const std::string& name, const json& arguments,
                                       const std::shared_ptr<ProgressReporter>& progress,
                                       const std::shared_ptr<RequestContext>& context) {
  // The server always passes a context; a missing one just means the call
  // cannot be cancelled.
  const auto callContext = context ? context : std::make_shared<RequestContext>();
  try {
    if (!arguments.is_object()) return ToolError::invalid("arguments must be an object");
    return route(name, arguments, progress, callContext);
  } catch (const std::exception& error) {
    return ToolError("Unexpected error: " + std::string(error.what()));
  } catch (...) {
    return ToolError("Unexpected error: unknown failure");
  }
}

Expected<std::string> ToolRunner::route(const std::string& name, const json& arguments,
                                        const std::shared_ptr<ProgressReporter>& progress,
                                        const std::shared_ptr<RequestContext>& context) {
  // These tools all end in a request to the app: the HTTP library's first
  // loading then overlaps the checks of the arguments (half a megabyte of
  // text to count, at most).
  static const std::set<std::string, std::less<>> speechTools = {
      "speak", "stop_speaking", "read_in_reader", "queue_speech", "list_profiles", "list_voices", "save_audio"};
  if (speechTools.contains(name)) client_->prepare();

  if (name == "speak") return speak(arguments, context);
  if (name == "stop_speaking") return stop(arguments);
  if (name == "read_in_reader") return readInReader(arguments);
  if (name == "queue_speech") return queue(arguments);
  if (name == "list_profiles") return listProfiles(arguments);
  if (name == "list_voices") return listVoices(arguments);
  if (name == "save_audio") return saveAudio(arguments, context);
  if (name == "create_audiobook") return createAudiobook(arguments, progress, context);
  if (name == "audiobook_status") return audiobookStatus(arguments);
  if (name == "cancel_audiobook") return cancelAudiobook(arguments);
  return ToolError("Unknown tool: " + name);
}

void ToolRunner::shutdown() { jobs_.shutdown(); }

Expected<std::string> ToolRunner::stop(const json& arguments) {
  auto args = Arguments::make(arguments, ToolCatalog::allowedArguments("stop_speaking"));
  if (!args) return args.error();
  auto reply = client_->request("POST", wire::stopPath, std::nullopt, stopTimeout, "stop_speaking");
  if (!reply) return reply.error();
  return std::string("Stopped.");
}

void ToolRunner::sendStop(std::shared_ptr<const SpeechClient> client) {
  // Detached: nobody waits for it, and it holds only the client, which it
  // keeps alive itself.
  std::thread([client = std::move(client)] {
    try {
      (void)client->request("POST", wire::stopPath, std::nullopt, stopTimeout, "stop_speaking");
    } catch (...) {
      // Fire and forget: every failure is dropped.
    }
  }).detach();
}

}  // namespace kestrune
