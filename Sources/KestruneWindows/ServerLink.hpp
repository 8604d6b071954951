// What a window needs of the server: a way to send it one message.
#pragma once

#include <functional>

#include <nlohmann/json.hpp>

namespace kestrune::windows {

/// Sends {"<name>": value} to the server.
using SendToServer = std::function<void(const char* name, const nlohmann::json& value)>;

}  // namespace kestrune::windows
