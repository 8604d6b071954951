/*
 * Reads and writes the one default-voice choice, kept as a JSON object in a file inside the given
 * folder. Reading answers nothing for a missing, oversized or malformed file. Writing replaces the
 * whole file through writePrivateFile.
 */
#include "server/Preferences.hpp"

#include "KestruneCommon/Files.hpp"
#include "server/PrivateFiles.hpp"

#include <nlohmann/json.hpp>

namespace kestrune::app {
namespace {

std::string pathIn(const std::string& folder) { return folder + "/preferences.json"; }
constexpr const char* defaultVoiceMember = "defaultVoice";
/// Far more than the one member the file holds.
constexpr std::size_t maximumFileBytes = 64u << 10;

}  // namespace

std::optional<std::string> savedDefaultVoice(const std::string& folder) {
  const auto content = readFile(pathIn(folder), maximumFileBytes);
  if (!content) return std::nullopt;
  // Parsing runs without exceptions: bad JSON yields a discarded value, which is_object rejects,
  // so any garbage counts as no saved voice.
  const auto document = nlohmann::json::parse(*content, nullptr, false);
  if (!document.is_object()) return std::nullopt;
  const auto voice = document.find(defaultVoiceMember);
  if (voice == document.end() || !voice->is_string()) return std::nullopt;
  return voice->get<std::string>();
}

Outcome<> saveDefaultVoice(const std::string& folder, const std::string& voice) {
  return writePrivateFile(pathIn(folder), nlohmann::json{{defaultVoiceMember, voice}}.dump(2) + "\n");
}

}  // namespace kestrune::app
