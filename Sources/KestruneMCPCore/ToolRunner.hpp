// The one object that executes tools: it owns what the tools share and hands
// each call to the tool's row in the tool table.
#pragma once

#include "Errors.hpp"
#include "Json.hpp"
#include "ProcessRunner.hpp"
#include "ProgressReporter.hpp"
#include "RequestContext.hpp"
#include "SpeechClient.hpp"
#include "ToolServices.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace kestrune {

class ToolRunner {
 public:
  using Clock = ToolServices::Clock;

  /// `now` defaults to the system clock.
  ToolRunner(std::shared_ptr<SpeechClient> client, std::string appExecutable,
             std::shared_ptr<ProcessRunning> processRunner, std::string home, Clock now = {},
             std::chrono::milliseconds startWait = std::chrono::milliseconds(1500));

  /// Runs the tool named exactly `name` with `arguments` (a JSON object),
  /// which it consumes. Every failure comes back as a ToolError; a C++
  /// exception becomes "Unexpected error: <what>". Never throws. A null
  /// context means the call cannot be cancelled.
  Expected<std::string> call(std::string_view name, json&& arguments,
                             const std::shared_ptr<ProgressReporter>& progress,
                             const std::shared_ptr<RequestContext>& context);

  /// Stops all audiobook work; safe from two threads at once and repeatedly.
  void shutdown();

 private:
  ToolServices services_;
};

}  // namespace kestrune
