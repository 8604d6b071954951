// ShowRequest: a start from the menu asking the running server for its main
// window. The server may have started without a display (the user unit, or
// before the desktop session), or its windows may have ended; the request
// carries what puts a window on the asker's display and completes the
// asker's startup notification. It travels as a file in the app's private
// folder, announced by a signal.
#pragma once

#include "Outcome.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrune::app {

struct ShowRequest {
  /// The asker's display variables that were set, as {name, value}.
  std::vector<std::pair<std::string, std::string>> variables;

  /// The asker's startup notification id or activation token, if it has one.
  std::optional<std::string> token() const;
  /// Whether it names a display (DISPLAY or WAYLAND_DISPLAY).
  bool hasDisplay() const;
};

/// The display variables of this process's environment.
ShowRequest showRequestFromEnvironment();

/// Writes `request` to "<folder>/show-request.json" (mode 0600, atomically).
Outcome<> writeShowRequest(const std::string& folder, const ShowRequest& request);
/// Reads and removes the request file; nothing when there is none, or it
/// is not one (only the display variables are taken from it).
std::optional<ShowRequest> takeShowRequest(const std::string& folder);

/// `base` ("NAME=value" entries) with every display variable taken out and
/// the request's put in: the environment of windows shown on the asker's
/// display.
std::vector<std::string> environmentFor(const std::vector<std::string>& base, const ShowRequest& request);

}  // namespace kestrune::app
