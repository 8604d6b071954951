// Where save_audio writes its file.
#pragma once

#include "Errors.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace kestrune {

/// "yyyyMMdd-HHmmss" in local time.
std::string fileTimestamp(std::chrono::system_clock::time_point date);

/// Without `path`, a new ~/Downloads/kestrune-<timestamp>.wav (numbered when
/// taken). A `path` that is a folder, or ends in "/", gets that name inside
/// it. Any other `path` (absolute or ~/...) is the file itself: it must end
/// in .wav and, without `overwrite`, must not exist yet.
Expected<std::string> resolveSavePath(const std::optional<std::string>& path, const std::string& home,
                                      std::chrono::system_clock::time_point now, bool overwrite);

}  // namespace kestrune
