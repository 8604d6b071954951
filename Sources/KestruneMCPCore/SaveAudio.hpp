// save_audio: speech synthesised by the app, written to a WAV file.
#pragma once

#include "Arguments.hpp"
#include "SpeechPayload.hpp"
#include "ToolServices.hpp"

#include <optional>
#include <string>

namespace kestrune {

struct SaveAudioArguments {
  SpeechPayload payload;  // with speed
  bool overwrite = false;
  std::optional<std::string> path;  // as given, trimmed; see resolveSavePath
};

/// The text, the voice, the speed, `overwrite`, then `path`.
Expected<SaveAudioArguments> parseSaveAudio(Arguments& arguments, const ToolServices& services);
/// Resolves the target before the synthesis (every path error comes first),
/// then writes the WAV file without ever replacing one that appeared
/// meanwhile unless `overwrite`. Answers with the file's path.
Expected<std::string> saveAudio(SaveAudioArguments arguments, const ToolCall& call);

}  // namespace kestrune
