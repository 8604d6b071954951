// Dispatch through the tool table, and shutdown.
#include "ToolRunner.hpp"

#include "ToolTable.hpp"

#include <exception>
#include <string>
#include <utility>

namespace kestrune {

// A null or empty `now` is replaced by a lambda that reads the system clock, so a handler can
// always call `services.now()`. `jobs` is not a parameter; it starts default-constructed.
ToolRunner::ToolRunner(std::shared_ptr<SpeechClient> client, std::string appExecutable,
                       std::shared_ptr<ProcessRunning> processRunner, std::string home, Clock now,
                       std::chrono::milliseconds startWait)
    : services_{.client = std::move(client),
                .appExecutable = std::move(appExecutable),
                .processRunner = std::move(processRunner),
                .home = std::move(home),
                .now = now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); }),
                .startWait = startWait} {}

Expected<std::string> ToolRunner::call(std::string_view name, json&& arguments,
                                       const std::shared_ptr<ProgressReporter>& progress,
                                       const std::shared_ptr<RequestContext>& context) {
  // The server always passes a context; a missing one just means the call
  // cannot be cancelled.
  const auto callContext = context ? context : std::make_shared<RequestContext>();
  // The try block covers the argument check, the lookup and the tool's own parser and handler, so
  // an exception from any of them comes back as a ToolError.
  try {
    // This check runs before the lookup, so an unknown name sent with array or null arguments
    // reports the arguments, not the name.
    if (!arguments.is_object()) return ToolError::invalid("arguments must be an object");
    const ToolRow* tool = findTool(name);
    // Names must match exactly, case included: "Speak" finds no row.
    if (tool == nullptr) return ToolError("Unknown tool: " + std::string(name));
    // The row is passed to its own `run` so the parser can read `allowedArguments`. ToolCall only
    // holds references to services_, progress and callContext, and all three outlive `run`.
    return tool->run(*tool, std::move(arguments), ToolCall{tool->name, services_, progress, callContext});
  } catch (const std::exception& error) {
    return ToolError("Unexpected error: " + std::string(error.what()));
  } catch (...) {
    return ToolError("Unexpected error: unknown failure");
  }
}

// Handing off to `jobs` lets concurrent and repeated calls rely on AudiobookJobs' own locking.
void ToolRunner::shutdown() { services_.jobs.shutdown(); }

}  // namespace kestrune
