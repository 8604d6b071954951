// The app's data folder and its private files, on the helper's file
// functions, with the reasons the app reports.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace kestrune::app {

/// "<data home>/Kestrune": XDG_DATA_HOME when set and absolute, else
/// $HOME/.local/share (the password database's home when HOME is unusable),
/// found as the helper finds it.
std::string appDataFolder();

/// Creates `path` and any missing parents; a folder it creates gets mode 0700.
/// Returns the failure reason, or nothing.
std::optional<std::string> makePrivateFolder(const std::string& path);

/// Writes `bytes` to a temporary file beside `path` with `mode`, syncs it and
/// renames it over `path`, so that readers see the old or the new content,
/// never a part. Returns the failure reason, or nothing; the temporary file
/// never outlives a failure.
std::optional<std::string> writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode);

/// The whole file, or nothing when it cannot be read.
std::optional<std::string> readWholeFile(const std::string& path);

}  // namespace kestrune::app
