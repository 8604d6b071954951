// The fixed tool-failure messages.
#include "Errors.hpp"

namespace kestrune {

// The text follows the prefix as given; an empty m leaves the prefix alone, trailing space
// included.
ToolError ToolError::invalid(const std::string& m) { return ToolError("Invalid arguments: " + m); }

// For feature "streaming" the message reads "This version of Kestrune does not support streaming
// yet. Update…".
ToolError ToolError::needsUpdate(const std::string& feature) {
  return ToolError("This version of Kestrune does not support " + feature +
                   " yet. Update Kestrune to the latest version, then try again.");
}

// Function-local statics: initialised once, thread-safely, on first use, and
// never written afterwards.
const ToolError& ToolError::notRunning() {
  // Each call returns the same object, so callers may keep the reference; operator== still
  // compares only the message text.
  static const ToolError error(
      "Kestrune is not running, or its Local speech server is off. Open Kestrune > Settings > General.");
  return error;
}

const ToolError& ToolError::tokenRejected() {
  static const ToolError error(
      "Kestrune rejected the access token. Quit and reopen Kestrune, or switch the Local speech server off and "
      "on in Settings > General.");
  return error;
}

const ToolError& ToolError::timedOut() {
  static const ToolError error("Timed out waiting for Kestrune to respond.");
  return error;
}

}  // namespace kestrune
