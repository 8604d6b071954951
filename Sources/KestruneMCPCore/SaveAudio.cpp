// save_audio: where the WAV file goes, the synthesis request and the write.
#include "ToolRunner.hpp"

#include "KestruneCommon/Files.hpp"
#include "KestruneCommon/WireContract.hpp"
#include "Text.hpp"
#include "ToolCatalog.hpp"

#include <cerrno>
#include <ctime>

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

}  // namespace

std::string ToolRunner::timestamp(std::chrono::system_clock::time_point date) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(date);
  std::tm local{};
  localtime_r(&seconds, &local);
  char buffer[32];
  std::size_t length = std::strftime(buffer, sizeof buffer, "%Y%m%d-%H%M%S", &local);
  return std::string(buffer, length);
}

Expected<std::string> ToolRunner::resolveSavePath(const std::optional<std::string>& path, const std::string& home,
                                                  std::chrono::system_clock::time_point now, bool overwrite) {
  const std::string defaultName = "kestrune-" + timestamp(now) + ".wav";
  if (!path) return uniquePath(joinPath(joinPath(home, "Downloads"), defaultName));

  auto location = absolutePath(*path, "path", home);
  if (!location) return location.error();
  if (isDirectory(*location) || path->ends_with('/')) return uniquePath(joinPath(*location, defaultName));

  if (!equalsIgnoringCase(pathExtension(*location), "wav")) {
    return ToolError::invalid("'path' must end in .wav (or be a folder).");
  }
  if (!overwrite && pathExists(*location)) return alreadyExists(*location);
  return *location;
}

Expected<std::string> ToolRunner::saveAudio(const json& arguments, const std::shared_ptr<RequestContext>& context) {
  auto args = Arguments::make(arguments, ToolCatalog::allowedArguments("save_audio"));
  if (!args) return args.error();
  auto body = payload(*args, true);
  if (!body) return body.error();
  (*body)[wire::responseFormatMember] = wire::wavFormat;

  auto overwriteArgument = args->optionalBool("overwrite");
  if (!overwriteArgument) return overwriteArgument.error();
  const bool overwrite = overwriteArgument->value_or(false);
  auto path = args->optionalString("path");
  if (!path) return path.error();

  // Every path error comes before the (possibly long) synthesis.
  auto target = resolveSavePath(*path, home_, now_(), overwrite);
  if (!target) return target.error();

  auto audio = client_->request("POST", wire::audioSpeechPath, *body, synthesisTimeout, "save_audio");
  if (!audio) return audio.error();
  if (context && context->isCancelled()) return std::string("Cancelled.");
  if (!looksLikeWAV(*audio)) return ToolError("Kestrune did not return WAV audio.");

  if (auto created = createDirectories(parentPath(*target)); !created) return couldNotWrite(*target, created.error());
  // Synthesis can take minutes, so the target may have appeared meanwhile.
  if (!overwrite && pathExists(*target)) return alreadyExists(*target);
  // Without overwrite the final move itself refuses to replace anything, so
  // two calls that picked the same name cannot lose the first file.
  if (auto written = atomicWrite(*target, *audio, overwrite); !written) {
    if (!overwrite && written.error().code == EEXIST) return alreadyExists(*target);
    return couldNotWrite(*target, written.error().reason);
  }
  return *target;
}

}  // namespace kestrune
