// save_audio's file name rules.
#include "SavePath.hpp"

#include "Arguments.hpp"
#include "KestruneCommon/Files.hpp"
#include "Text.hpp"

#include <ctime>

namespace kestrune {

// The time point is cut to whole seconds and read as local time, so two saves within the same
// second produce the same name and rely on uniquePath to differ; the 15-character result fits
// easily in the 32-byte buffer.
std::string fileTimestamp(std::chrono::system_clock::time_point date) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(date);
  std::tm local{};
  localtime_r(&seconds, &local);
  char buffer[32];
  std::size_t length = std::strftime(buffer, sizeof buffer, "%Y%m%d-%H%M%S", &local);
  return std::string(buffer, length);
}

Expected<std::string> resolveSavePath(const std::optional<std::string>& path, const std::string& home,
                                      std::chrono::system_clock::time_point now, bool overwrite) {
  // The default name is built even when a path is given, because a folder path also takes it.
  const std::string defaultName = "kestrune-" + fileTimestamp(now) + ".wav";
  if (!path) return uniquePath(joinPath(joinPath(home, "Downloads"), defaultName));

  auto location = absolutePath(*path, "path", home);
  if (!location) return location.error();
  // A trailing "/" counts as a folder even when nothing exists there yet, so "~/Audio/" gives
  // "~/Audio/kestrune-<timestamp>.wav".
  if (isDirectory(*location) || path->ends_with('/')) return uniquePath(joinPath(*location, defaultName));

  // The extension is compared without case, so "talk.WAV" is accepted.
  if (!equalsIgnoringCase(pathExtension(*location), "wav")) {
    return ToolError::invalid("'path' must end in .wav (or be a folder).");
  }
  // Only an explicit file name is checked for existence; folder and default targets are numbered
  // by uniquePath instead of failing.
  if (!overwrite && pathExists(*location)) {
    return ToolError(*location + " already exists. Pass overwrite: true to replace it, or choose another path.");
  }
  return *location;
}

}  // namespace kestrune
