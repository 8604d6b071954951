// The one object that executes tools: routing, the speech tools, save_audio
// and the audiobook tools.
#pragma once

#include "Arguments.hpp"
#include "AudiobookJobs.hpp"
#include "Errors.hpp"
#include "Json.hpp"
#include "ProcessRunner.hpp"
#include "ProgressReporter.hpp"
#include "RequestContext.hpp"
#include "SpeechClient.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kestrune {

class ToolRunner {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  /// `now` defaults to the system clock.
  ToolRunner(std::shared_ptr<SpeechClient> client, std::string appExecutable,
             std::shared_ptr<ProcessRunning> processRunner, std::string home, Clock now = {},
             std::chrono::milliseconds startWait = std::chrono::milliseconds(1500));

  /// Routes `name` to its tool. Every failure comes back as a ToolError; a
  /// C++ exception becomes "Unexpected error: <what>". Never throws.
  Expected<std::string> call(const std::string& name, const json& arguments,
                             const std::shared_ptr<ProgressReporter>& progress,
                             const std::shared_ptr<RequestContext>& context);

  /// Stops all audiobook work; safe from two threads at once and repeatedly.
  void shutdown();

  // The tools. A null context means the call cannot be cancelled.
  Expected<std::string> speak(const json& arguments, const std::shared_ptr<RequestContext>& context);
  Expected<std::string> stop(const json& arguments);
  Expected<std::string> readInReader(const json& arguments);
  Expected<std::string> queue(const json& arguments);
  Expected<std::string> listProfiles(const json& arguments);
  Expected<std::string> listVoices(const json& arguments);
  Expected<std::string> saveAudio(const json& arguments, const std::shared_ptr<RequestContext>& context);
  Expected<std::string> createAudiobook(const json& arguments, const std::shared_ptr<ProgressReporter>& progress,
                                        const std::shared_ptr<RequestContext>& context);
  Expected<std::string> audiobookStatus(const json& arguments);
  Expected<std::string> cancelAudiobook(const json& arguments);

  /// The voice id for the renderer: a "profile:<name>" looked up through the
  /// server (name compared ignoring case), or the narrator unchanged.
  Expected<std::string> resolveNarrator(const std::string& narrator);

  static Expected<std::string> resolveSavePath(const std::optional<std::string>& path, const std::string& home,
                                               std::chrono::system_clock::time_point now, bool overwrite);
  /// "yyyyMMdd-HHmmss" in local time.
  static std::string timestamp(std::chrono::system_clock::time_point date);

  AudiobookJobs& jobs() { return jobs_; }

 private:
  /// The first tool whose name matches exactly, or "Unknown tool: <name>".
  Expected<std::string> route(const std::string& name, const json& arguments,
                              const std::shared_ptr<ProgressReporter>& progress,
                              const std::shared_ptr<RequestContext>& context);
  /// The speech payload: "input", "voice" when selected, "speed" when asked for and given.
  Expected<json> payload(const Arguments& arguments, bool speed) const;
  /// Starts POST /v1/stop on a detached thread that holds only `client`, so
  /// a cancellation handler can outlive this runner safely.
  static void sendStop(std::shared_ptr<const SpeechClient> client);

  const std::shared_ptr<SpeechClient> client_;
  const std::string appExecutable_;
  const std::shared_ptr<ProcessRunning> processRunner_;
  const std::string home_;
  const Clock now_;
  const std::chrono::milliseconds startWait_;
  AudiobookJobs jobs_;  // guards itself
};

}  // namespace kestrune
