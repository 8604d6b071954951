#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Outcome.hpp"

namespace kestrune::app {

/// A named voice setting. A profile the user has not assigned has no voice
/// and speaks with the default voice.
struct Profile {
  std::string name;
  std::optional<std::string> voice;
  std::optional<double> speed;
  std::chrono::system_clock::time_point lastUsed;
};

/// Nothing when `name` is within the name limits of ProfileStore, else why not.
std::optional<std::string> profileNameProblem(std::string_view name);

/// "2025-03-14T09:30:05Z"
std::string iso8601(std::chrono::system_clock::time_point when);
/// The inverse of iso8601 (whole seconds, UTC "Z" only); nothing when it does not parse.
std::optional<std::chrono::system_clock::time_point> parseIso8601(const std::string& text);

/// The voice profiles, kept in a JSON file:
///   {"profiles": [{"name", "voice"?, "speed"?, "lastUsed"}]}
/// Loaded once; every change is written back at once (atomically, 0600).
/// The file is rewritten on every use, so names and their number are
/// bounded: any client can create profiles by naming them.
/// Thread-safe: every member takes `mutex_`.
class ProfileStore {
 public:
  /// A name's length in user-perceived characters (as the helper counts
  /// them), and in bytes, which bounds a character made of many marks.
  static constexpr std::size_t maximumNameCharacters = 80;
  static constexpr std::size_t maximumNameBytes = 1024;
  /// Profiles in the store; a real user has a handful.
  static constexpr std::size_t maximumProfiles = 256;
  /// A larger file is not ours (the limits above keep ours far below it).
  static constexpr std::size_t maximumFileBytes = 16u << 20;

  /// Reads `path` when it exists. A file that cannot be understood is moved
  /// aside to "<path>.bad" (replacing an older one) and the store starts empty,
  /// so the user's data is kept for repair rather than overwritten. Entries
  /// whose name breaks the limits are skipped; beyond maximumProfiles, the
  /// most recently used are kept.
  explicit ProfileStore(std::string path);

  /// A profile in use, and whether the store could be saved afterwards.
  struct Use {
    Profile profile;
    Outcome<> saved;
  };
  /// The profile named `name`, created unassigned when new; its lastUsed is
  /// set to `now` and the store saved. A failed save leaves the change in
  /// memory (speech goes on). Fails, changing nothing, for a name longer
  /// than the limits or a new name when the store is full; the reason is
  /// a sentence for the client.
  Outcome<Use> use(const std::string& name, std::chrono::system_clock::time_point now);

  /// Every profile, sorted by name.
  std::vector<Profile> all() const;

  /// Replaces every profile with `profiles` (as edited in Settings: names,
  /// voices and speeds; a name kept keeps its lastUsed, a new one gets
  /// `now`) and saves. Fails, changing nothing, for a blank name or one
  /// outside the limits, a name given twice, a speed out of bounds or more
  /// than maximumProfiles; the reason is
  /// a sentence for the user. Voices are the caller's to check.
  Outcome<> replaceAll(std::vector<Profile> profiles, std::chrono::system_clock::time_point now);

  /// Set aside when the file was unreadable at start: the path it was moved to.
  const std::optional<std::string>& setAside() const { return setAside_; }

 private:
  Outcome<> saveLocked() const;

  const std::string path_;
  std::optional<std::string> setAside_;
  mutable std::mutex mutex_;
  std::vector<Profile> profiles_;  ///< guarded by mutex_, sorted by name
};

}  // namespace kestrune::app
