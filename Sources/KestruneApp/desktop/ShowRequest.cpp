/*
 * Carries a start's display environment to the running server through a private file.
 * showRequestFromEnvironment collects the set display variables, and writeShowRequest stores them
 * as a JSON object. takeShowRequest reads the file, removes it and keeps only well-formed display
 * variables. environmentFor swaps those into a base environment for launching windows. token and
 * hasDisplay answer questions about the variables carried.
 */
#include "desktop/ShowRequest.hpp"

#include "KestruneCommon/Files.hpp"
#include "server/PrivateFiles.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace kestrune::app {
namespace {

/// What places a window on a display and ties it to the start that asked.
constexpr std::array<std::string_view, 9> displayVariables = {
    "DISPLAY",          "WAYLAND_DISPLAY",         "XAUTHORITY",
    "XDG_RUNTIME_DIR",  "DBUS_SESSION_BUS_ADDRESS", "XDG_CURRENT_DESKTOP",
    "XDG_SESSION_TYPE", "DESKTOP_STARTUP_ID",       "XDG_ACTIVATION_TOKEN"};

// The match is exact and case-sensitive, against the fixed list above.
bool isDisplayVariable(std::string_view name) {
  return std::find(displayVariables.begin(), displayVariables.end(), name) != displayVariables.end();
}

std::string requestPath(const std::string& folder) { return folder + "/show-request.json"; }

/// A request file is small; anything larger is not one.
constexpr std::size_t maximumRequestBytes = 64 * 1024;

}  // namespace

std::optional<std::string> ShowRequest::token() const {
  // The activation token is checked before the startup id. An empty value counts as absent.
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    const auto found = std::find_if(variables.begin(), variables.end(), [&](const auto& v) { return v.first == name; });
    if (found != variables.end() && !found->second.empty()) return found->second;
  }
  return std::nullopt;
}

// Both builders skip empty values, so a present name always has a non-empty value.
bool ShowRequest::hasDisplay() const {
  return std::any_of(variables.begin(), variables.end(),
                     [](const auto& v) { return v.first == "DISPLAY" || v.first == "WAYLAND_DISPLAY"; });
}

ShowRequest showRequestFromEnvironment() {
  ShowRequest request;
  for (std::string_view name : displayVariables) {
    const char* value = std::getenv(std::string(name).c_str());
    // Unset and empty variables are both left out.
    if (value != nullptr && *value != '\0') request.variables.emplace_back(name, value);
  }
  return request;
}

Outcome<> writeShowRequest(const std::string& folder, const ShowRequest& request) {
  nlohmann::json variables = nlohmann::json::object();
  for (const auto& [name, value] : request.variables) variables[name] = value;
  // Invalid UTF-8 in a value is replaced rather than raising an exception from dump.
  return writePrivateFile(requestPath(folder), variables.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::optional<ShowRequest> takeShowRequest(const std::string& folder) {
  const std::string path = requestPath(folder);
  auto bytes = readFile(path, maximumRequestBytes);
  // The file is removed before it is parsed, so an unreadable or malformed request is not taken
  // again on the next signal.
  std::remove(path.c_str());
  if (!bytes) return std::nullopt;
  // Parsing without exceptions yields a discarded value for bad input, which fails the is_object
  // check below.
  const auto parsed = nlohmann::json::parse(*bytes, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  ShowRequest request;
  for (const auto& [name, value] : parsed.items()) {
    if (!isDisplayVariable(name) || !value.is_string()) continue;
    const auto text = value.get<std::string>();
    // A value with a NUL or a newline is no display's: left out.
    if (text.empty() || text.find_first_of(std::string_view("\0\n", 2)) != std::string::npos) continue;
    request.variables.emplace_back(name, text);
  }
  return request;
}

// Every display variable is dropped from base, even one the request lacks. Base DISPLAY=:0 with a
// request of only WAYLAND_DISPLAY=wayland-0 yields no DISPLAY.
std::vector<std::string> environmentFor(const std::vector<std::string>& base, const ShowRequest& request) {
  std::vector<std::string> environment;
  for (const std::string& entry : base) {
    const auto equals = entry.find('=');
    // Entries without '=' are kept as they are.
    if (equals == std::string::npos || !isDisplayVariable(std::string_view(entry).substr(0, equals)))
      environment.push_back(entry);
  }
  for (const auto& [name, value] : request.variables) environment.push_back(name + "=" + value);
  return environment;
}

}  // namespace kestrune::app
