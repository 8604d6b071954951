// Preferences: the user's choices that outlive a run, beside the profiles:
// {"defaultVoice": "<voice id>"} in "<folder>/preferences.json".
#pragma once

#include "Outcome.hpp"

#include <optional>
#include <string>

namespace kestrune::app {

/// The default voice saved in `folder`, if any (unchecked: the voice may
/// no longer exist). An unreadable file counts as none.
std::optional<std::string> savedDefaultVoice(const std::string& folder);
/// Saves `voice` as the default voice (atomically, 0600).
Outcome<> saveDefaultVoice(const std::string& folder, const std::string& voice);

}  // namespace kestrune::app
