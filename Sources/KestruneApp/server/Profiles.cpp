/*
 * Keeps the voice profiles in a vector sorted by name, guarded by a mutex. The constructor loads
 * them once from a JSON file through parseProfiles, and saveLocked writes the whole file back
 * after every use or replaceAll. profileNameProblem bounds names by bytes and by grapheme clusters
 * counted with ICU, falling back to code points. Timestamps pass through iso8601 and parseIso8601
 * as whole UTC seconds. When the file holds too many profiles, the most recently used are kept.
 */
#include "server/Profiles.hpp"

#include "KestruneCommon/Utf8.hpp"
#include "KestruneCommon/Files.hpp"
#include "server/PrivateFiles.hpp"
#include "speech/Synthesizer.hpp"

#include <nlohmann/json.hpp>
#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>

namespace kestrune::app {
namespace {

using nlohmann::json;

/// Extended grapheme clusters in UTF-8 `text`, counting no further than
/// `enough` (a name is never long, but a refused one may be). Nothing when
/// ICU has no character iterator (its data is missing).
std::optional<std::size_t> characterCount(std::string_view text, std::size_t enough) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !breaks) return std::nullopt;
  UText utext = UTEXT_INITIALIZER;
  utext_openUTF8(&utext, text.data(), static_cast<int64_t>(text.size()), &status);
  breaks->setText(&utext, status);
  // Stays empty when opening or attaching the text failed, so the caller falls back to code
  // points.
  std::optional<std::size_t> count;
  if (U_SUCCESS(status)) {
    count = 0;
    // The loop stops once the count passes `enough`, so a huge name costs at most enough+1 steps;
    // with enough 80 the result is at most 81, which is still over the limit.
    breaks->first();
    while (*count <= enough && breaks->next() != icu::BreakIterator::DONE) ++*count;
  }
  breaks.reset();  // before the text it reads
  utext_close(&utext);
  return count;
}

/// Reads the file's profiles; nothing when the document is not ours.
/// Entries without a usable name are skipped; a voice or speed of the wrong
/// kind is dropped (the profile then uses the defaults).
std::optional<std::vector<Profile>> parseProfiles(const std::string& text) {
  // Parsing runs without exceptions: malformed JSON gives a discarded value, which is treated as a
  // file that is not ours.
  const json document = json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return std::nullopt;
  const auto list = document.find("profiles");
  if (list == document.end() || !list->is_array()) return std::nullopt;
  std::vector<Profile> out;
  for (const json& entry : *list) {
    if (!entry.is_object()) continue;
    const auto name = entry.find("name");
    if (name == entry.end() || !name->is_string() || name->get<std::string>().empty()) continue;
    // An over-long name skips only its entry; the rest of the file is still read.
    if (profileNameProblem(name->get<std::string>())) continue;
    Profile profile;
    profile.name = name->get<std::string>();
    if (const auto voice = entry.find("voice"); voice != entry.end() && voice->is_string()) {
      profile.voice = voice->get<std::string>();
    }
    if (const auto speed = entry.find("speed"); speed != entry.end() && speed->is_number()) {
      const double value = speed->get<double>();
      // A speed outside the synthesizer's range is dropped, so the profile falls back to the
      // default speed.
      if (value >= Synthesizer::minimumSpeed && value <= Synthesizer::maximumSpeed) profile.speed = value;
    }
    if (const auto used = entry.find("lastUsed"); used != entry.end() && used->is_string()) {
      // An unparsable lastUsed stays at the epoch, so that profile ranks as least recently used
      // when trimming.
      if (auto when = parseIso8601(used->get<std::string>())) profile.lastUsed = *when;
    }
    out.push_back(std::move(profile));
  }
  // Sorting by name puts duplicates side by side; std::unique then leaves one entry per name.
  std::sort(out.begin(), out.end(), [](const Profile& a, const Profile& b) { return a.name < b.name; });
  out.erase(std::unique(out.begin(), out.end(), [](const Profile& a, const Profile& b) { return a.name == b.name; }),
            out.end());
  if (out.size() > ProfileStore::maximumProfiles) {
    // Newest first, and stable so equal times keep their name order. The first maximumProfiles
    // survive and are sorted by name again, which restores the store's order.
    std::stable_sort(out.begin(), out.end(), [](const Profile& a, const Profile& b) { return a.lastUsed > b.lastUsed; });
    out.resize(ProfileStore::maximumProfiles);
    std::sort(out.begin(), out.end(), [](const Profile& a, const Profile& b) { return a.name < b.name; });
  }
  return out;
}

}  // namespace

std::optional<std::string> profileNameProblem(std::string_view name) {
  constexpr std::size_t most = ProfileStore::maximumNameCharacters;
  const std::string tooLong = "Profile names are at most " + std::to_string(most) + " characters.";
  // The byte check comes first, so ICU never counts more than maximumNameBytes; a 2000-byte name
  // is refused without counting.
  if (name.size() > ProfileStore::maximumNameBytes) return tooLong;
  // Without ICU's data, code points are the next best count.
  const std::size_t count = characterCount(name, most).value_or(codePointCount(name));
  if (count > most) return tooLong;
  return std::nullopt;
}

std::string iso8601(std::chrono::system_clock::time_point when) {
  // The time is converted to time_t, so any fraction of a second is not written.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char buffer[32];
  // The 20 characters of a four-digit year fit the 32-byte buffer.
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buffer;
}

std::optional<std::chrono::system_clock::time_point> parseIso8601(const std::string& text) {
  std::tm utc{};
  char zone = 0;
  int consumed = 0;
  // %c takes the character after the seconds, and %n records how far scanning got. Requiring seven
  // fields, a 'Z' and the whole length consumed refuses trailing text and other zones; an offset
  // such as +01:00 leaves zone at '+'.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%n", &utc.tm_year, &utc.tm_mon, &utc.tm_mday, &utc.tm_hour,
                  &utc.tm_min, &utc.tm_sec, &zone, &consumed) != 7 ||
      zone != 'Z' || static_cast<std::size_t>(consumed) != text.size()) {
    return std::nullopt;
  }
  // struct tm counts years from 1900 and months from 0.
  utc.tm_year -= 1900;
  utc.tm_mon -= 1;
  // timegm reads the fields as UTC, where mktime would apply the local zone.
  const std::time_t seconds = ::timegm(&utc);
  if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(seconds);
}

ProfileStore::ProfileStore(std::string path) : path_(std::move(path)) {
  const auto text = readFile(path_, maximumFileBytes);
  // None yet, or unreadable for a reason that moving it would not mend; a
  // file too large to be ours is set aside like one that does not parse.
  if (!text && text.error() != EFBIG) return;
  // A parse failure and an oversized file both reach the rename below with nothing parsed.
  if (auto parsed = text ? parseProfiles(*text) : std::nullopt) {
    profiles_ = std::move(*parsed);
    return;
  }
  const std::string aside = path_ + ".bad";
  // When the rename fails, setAside stays empty and the store still starts empty.
  if (std::rename(path_.c_str(), aside.c_str()) == 0) setAside_ = aside;
}

Outcome<ProfileStore::Use> ProfileStore::use(const std::string& name, std::chrono::system_clock::time_point now) {
  // Checked before locking, as the count may run ICU and needs no shared state.
  if (auto problem = profileNameProblem(name)) return Failure{*problem};
  std::lock_guard lock(mutex_);
  // The binary search relies on profiles_ being sorted by name; inserting at the found position
  // keeps that order.
  auto it = std::lower_bound(profiles_.begin(), profiles_.end(), name,
                             [](const Profile& p, const std::string& key) { return p.name < key; });
  if (it == profiles_.end() || it->name != name) {
    // The limit applies only to new names; an existing profile can still be used when the store is
    // full.
    if (profiles_.size() >= maximumProfiles) {
      return Failure{"There are " + std::to_string(maximumProfiles) + " voice profiles already; no new one can be made."};
    }
    it = profiles_.insert(it, Profile{name, {}, {}, now});
  }
  it->lastUsed = now;
  // A failed save travels inside Use rather than failing the call, so the caller still gets the
  // profile.
  return Use{*it, saveLocked()};
}

Outcome<> ProfileStore::replaceAll(std::vector<Profile> profiles, std::chrono::system_clock::time_point now) {
  if (profiles.size() > maximumProfiles) {
    return Failure{"At most " + std::to_string(maximumProfiles) + " voice profiles can be kept."};
  }
  for (const Profile& p : profiles) {
    // A name that is empty or only whitespace is refused.
    if (p.name.find_first_not_of(" \t\n\r\f\v") == std::string::npos) return Failure{"A voice profile needs a name."};
    if (auto problem = profileNameProblem(p.name)) return Failure{*problem};
    if (p.speed && !(*p.speed >= Synthesizer::minimumSpeed && *p.speed <= Synthesizer::maximumSpeed)) {
      return Failure{"The speed of \"" + p.name + "\" must be between 0.25 and 4."};
    }
  }
  // Sorting first lets adjacent_find catch duplicate names in one pass, before anything is
  // changed.
  std::sort(profiles.begin(), profiles.end(), [](const Profile& a, const Profile& b) { return a.name < b.name; });
  const auto twice = std::adjacent_find(profiles.begin(), profiles.end(),
                                        [](const Profile& a, const Profile& b) { return a.name == b.name; });
  if (twice != profiles.end()) return Failure{"Two voice profiles are named \"" + twice->name + "\"."};
  std::lock_guard lock(mutex_);
  // All checks are done before the lock. Under it, each incoming profile takes the lastUsed of the
  // old profile with the same name, else `now`.
  for (Profile& p : profiles) {
    const auto old = std::lower_bound(profiles_.begin(), profiles_.end(), p.name,
                                      [](const Profile& q, const std::string& key) { return q.name < key; });
    p.lastUsed = old != profiles_.end() && old->name == p.name ? old->lastUsed : now;
  }
  profiles_ = std::move(profiles);
  return saveLocked();
}

std::vector<Profile> ProfileStore::all() const {
  std::lock_guard lock(mutex_);
  return profiles_;
}

// Called with mutex_ held; writes every profile, optional members only when set, after making sure
// the parent folder is private.
Outcome<> ProfileStore::saveLocked() const {
  json list = json::array();
  for (const Profile& p : profiles_) {
    json entry = {{"name", p.name}, {"lastUsed", iso8601(p.lastUsed)}};
    if (p.voice) entry["voice"] = *p.voice;
    if (p.speed) entry["speed"] = *p.speed;
    list.push_back(std::move(entry));
  }
  const std::size_t slash = path_.find_last_of('/');
  // A path with no slash has no folder to make; slash > 0 also skips a file directly under the
  // root.
  if (slash != std::string::npos && slash > 0) {
    if (auto made = createPrivateFolder(path_.substr(0, slash)); !made) return made;
  }
  return writePrivateFile(path_, json{{"profiles", list}}.dump(2) + "\n");
}

}  // namespace kestrune::app
