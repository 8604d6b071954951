// The app's private folder and files (the discovery file with its token,
// the voice profiles, the lock and the audio being made): readable by the
// user alone, written atomically.
#pragma once

#include <string>
#include <string_view>

#include "Outcome.hpp"

namespace kestrune::app {

/// Creates `path` and any missing parents; a folder it creates gets mode
/// 0700. The folder `path` itself must be a folder of this user and not a
/// symbolic link (whoever could swap it would see the token); when it
/// exists with a looser mode it is tightened to 0700.
Outcome<> createPrivateFolder(const std::string& path);

/// Writes `bytes` to a temporary file beside `path` with mode 0600, syncs it
/// and renames it over `path`, so that readers see the old or the new
/// content, never a part. The temporary file never outlives a failure.
Outcome<> writePrivateFile(const std::string& path, std::string_view bytes);

}  // namespace kestrune::app
