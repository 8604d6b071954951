// The tools that list what the app offers: list_profiles and list_voices.
#pragma once

#include "Arguments.hpp"
#include "ToolServices.hpp"

#include <optional>
#include <string>

namespace kestrune {

/// One line per profile: name, voice or "unassigned", speed, last use.
Expected<std::string> listProfiles(NoArguments, const ToolCall& call);

struct VoiceFilter {
  std::optional<std::string> lowercased;  // none: every voice
};
Expected<VoiceFilter> parseVoiceFilter(Arguments& arguments, const ToolServices& services);
/// One line per voice whose name, id or provider holds the filter (ignoring
/// case), then the default voice.
Expected<std::string> listVoices(VoiceFilter filter, const ToolCall& call);

}  // namespace kestrune
