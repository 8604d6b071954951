// What a tool handler reaches: the parts the runner owns for all tools, and
// the call's own progress reporter and cancellation.
#pragma once

#include "AudiobookJobs.hpp"
#include "ProcessRunner.hpp"
#include "ProgressReporter.hpp"
#include "RequestContext.hpp"
#include "SpeechClient.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace kestrune {

/// Set up once by the runner and never changed, except `jobs`, which guards
/// itself; safe to read from any number of calls at once.
struct ToolServices {
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  std::shared_ptr<SpeechClient> client;           // the app's Local speech server
  std::string appExecutable;                      // Kestrune, started as the audiobook renderer
  std::shared_ptr<ProcessRunning> processRunner;  // starts the renderer
  std::string home;                               // "~" in paths; ~/Downloads
  Clock now;                                      // time stamps in default file names
  /// How long speak without `wait` waits for the app's first answer, and how
  /// long create_audiobook watches a new renderer for an early failure.
  std::chrono::milliseconds startWait;
  AudiobookJobs jobs{};
};

/// One tool call as its handler sees it.
struct ToolCall {
  /// The tool's name from its row; the requests to the app name it in the
  /// update-the-app message.
  const std::string& tool;
  ToolServices& services;
  const std::shared_ptr<ProgressReporter>& progress;  // null when the client asked for none
  const std::shared_ptr<RequestContext>& context;     // never null
};

/// The parsed arguments of a tool that takes none.
struct NoArguments {};

}  // namespace kestrune
