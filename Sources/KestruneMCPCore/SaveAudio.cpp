// save_audio: the synthesis request and the write.
#include "SaveAudio.hpp"

#include "KestruneCommon/Files.hpp"
#include "KestruneCommon/WireContract.hpp"
#include "SavePath.hpp"

#include <cerrno>
#include <utility>

namespace kestrune {

namespace {

constexpr std::chrono::milliseconds synthesisTimeout = std::chrono::minutes(10);
// A bare WAV header is 44 bytes; a file with audio is longer.
constexpr std::size_t wavHeaderSize = 44;

ToolError alreadyExists(const std::string& path) {
  return ToolError(path + " already exists. Pass overwrite: true to replace it, or choose another path.");
}

ToolError couldNotWrite(const std::string& path, const std::string& reason) {
  return ToolError("Could not write " + path + ": " + reason);
}

bool looksLikeWAV(const std::string& bytes) { return bytes.size() > wavHeaderSize && bytes.starts_with("RIFF"); }

/// Writes `audio` to `target`, making its folder.
Expected<std::string> writeAudio(const std::string& target, const std::string& audio, bool overwrite) {
  if (auto created = createDirectories(parentPath(target)); !created) return couldNotWrite(target, created.error());
  // Synthesis can take minutes, so the target may have appeared meanwhile.
  if (!overwrite && pathExists(target)) return alreadyExists(target);
  // Without overwrite the final move itself refuses to replace anything, so
  // two calls that picked the same name cannot lose the first file.
  if (auto written = atomicWrite(target, audio, overwrite); !written) {
    if (!overwrite && written.error().code == EEXIST) return alreadyExists(target);
    return couldNotWrite(target, written.error().reason);
  }
  return target;
}

}  // namespace

Expected<SaveAudioArguments> parseSaveAudio(Arguments& arguments, const ToolServices&) {
  auto payload = parseSpeechPayload(arguments, true);
  if (!payload) return payload.error();
  auto overwrite = arguments.optionalBool("overwrite");
  if (!overwrite) return overwrite.error();
  auto path = arguments.optionalString("path");
  if (!path) return path.error();
  return SaveAudioArguments{std::move(*payload), overwrite->value_or(false), std::move(*path)};
}

Expected<std::string> saveAudio(SaveAudioArguments arguments, const ToolCall& call) {
  const ToolServices& services = call.services;
  auto target = resolveSavePath(arguments.path, services.home, services.now(), arguments.overwrite);
  if (!target) return target.error();

  json body = speechBody(std::move(arguments.payload));
  body[wire::responseFormatMember] = wire::wavFormat;
  auto audio = services.client->request("POST", wire::audioSpeechPath, std::move(body), synthesisTimeout, call.tool);
  if (!audio) return audio.error();
  if (call.context->isCancelled()) return std::string("Cancelled.");
  if (!looksLikeWAV(*audio)) return ToolError("Kestrune did not return WAV audio.");
  return writeAudio(*target, *audio, arguments.overwrite);
}

}  // namespace kestrune
