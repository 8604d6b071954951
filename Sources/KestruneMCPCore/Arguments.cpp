// Argument readers: each check and its complaint, in the order tools rely on.
#include "Arguments.hpp"

#include "KestruneCommon/Files.hpp"
#include "KestruneCommon/WireContract.hpp"
#include "Text.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kestrune {
namespace {

// Compared with "count > limit", so a text of exactly 500000 characters (as characterCount counts
// them) still passes.
constexpr std::size_t textCharacterLimit = 500000;
constexpr std::size_t profileNameLimit = 80;

/// Names ordered by code point of their NFC form (UTF-8 byte order is code point order).
std::vector<std::string> sortedByCodePoint(std::vector<std::string> names) {
  // Each name is paired with its NFC form as the sort key, but the caller's own spelling is what
  // comes back; the stable sort keeps names with equal NFC forms in their input order.
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(names.size());
  for (auto& name : names) keyed.emplace_back(nfc(name), std::move(name));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(keyed.size());
  for (auto& entry : keyed) out.push_back(std::move(entry.second));
  return out;
}

// The separator goes only between names, so one name comes back alone and an empty list gives an
// empty string.
std::string joined(const std::vector<std::string>& names, std::string_view separator) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += separator;
    out += name;
  }
  return out;
}

ToolError mustBeString(const std::string& key) { return ToolError::invalid("'" + key + "' must be a string."); }

}  // namespace

Expected<Arguments> Arguments::make(json raw, const std::set<std::string>& allowed) {
  // Names match when canonically equivalent; for the ASCII names used here that is plain equality.
  std::set<std::string> allowedForms;
  // Both sides are compared in NFC, so an allowed name and a member spelled in another canonically
  // equivalent form still match.
  for (const auto& name : allowed) allowedForms.insert(nfc(name));
  std::vector<std::string> unknown;
  if (raw.is_object()) {
    for (const auto& member : raw.items()) {
      // The unknown list keeps the member's spelling as sent, so the message quotes what the
      // caller wrote.
      if (!allowedForms.count(nfc(member.key()))) unknown.push_back(member.key());
    }
  }
  // A non-object raw becomes an empty object, so every later reader finds its key missing rather
  // than failing on the type.
  if (unknown.empty()) return Arguments(raw.is_object() ? std::move(raw) : json::object());

  // Only the lowest unknown name in code point order is reported: given "zeta" and "alpha", the
  // message names "alpha" whatever order the members came in.
  const std::string first = sortedByCodePoint(std::move(unknown)).front();
  const std::string list = joined(sortedByCodePoint({allowed.begin(), allowed.end()}), ", ");
  return ToolError::invalid("unknown parameter '" + first + "'. Allowed: " + list + ".");
}

Expected<TextArgument> Arguments::takeText(const std::string& key) {
  const auto it = raw_.find(key);
  const auto required = [&] { return ToolError::invalid("'" + key + "' is required and must be a non-empty string."); };
  if (it == raw_.end() || !it->is_string()) return required();
  auto& value = it->get_ref<std::string&>();
  // A string of only white space, such as " \n", gets the same "required" message as a missing
  // one; the count is taken only after this check.
  if (trimWhitespaceView(value).empty()) return required();
  const std::size_t count = characterCount(value);
  if (count > textCharacterLimit) {
    return ToolError::invalid("'" + key + "' is too long (" + std::to_string(count) + " characters; limit " +
                              std::to_string(textCharacterLimit) + ").");
  }
  // The member's string is moved out, which is why this reader is not const; a second takeText of
  // the same key finds an empty string and fails as required.
  TextArgument taken{std::move(value), count};
  value.clear();  // a moved-from string's content is unspecified; here it is empty
  return taken;
}

Expected<std::optional<std::string>> Arguments::optionalString(const std::string& key) const {
  const auto it = raw_.find(key);
  // An explicit JSON null counts as absent, just like a missing key.
  if (it == raw_.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return mustBeString(key);
  std::string trimmed = trimWhitespace(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(trimmed));
}

Expected<std::optional<bool>> Arguments::optionalBool(const std::string& key) const {
  const auto it = raw_.find(key);
  if (it == raw_.end() || it->is_null()) return std::optional<bool>();
  if (!it->is_boolean()) return ToolError::invalid("'" + key + "' must be true or false.");
  return std::optional<bool>(it->get<bool>());
}

Expected<std::optional<double>> Arguments::optionalSpeed(const std::string& key) const {
  const auto it = raw_.find(key);
  if (it == raw_.end() || it->is_null()) return std::optional<double>();
  // is_number() is already false for booleans; the second test keeps that explicit.
  if (!it->is_number() || it->is_boolean()) return ToolError::invalid("'" + key + "' must be a number.");
  // Integers convert to double here; the bounds are inclusive, so 4 passes and 4.01 fails, and a
  // non-finite value fails before the range test.
  const double speed = it->get<double>();
  if (!std::isfinite(speed) || speed < wire::minimumSpeed || speed > wire::maximumSpeed) {
    return ToolError::invalid("'" + key + "' must be between 0.25 and 4.");
  }
  return std::optional<double>(speed);
}

Expected<std::optional<std::string>> Arguments::optionalProfile() const {
  auto profile = optionalString("profile");
  if (!profile || !*profile) return profile;
  // The name checked is the trimmed one, so " Narrator " passes when "Narrator" would.
  if (auto valid = validateProfileName(**profile); !valid) return valid.error();
  return profile;
}

Expected<std::optional<std::string>> Arguments::voiceSelector() const {
  auto profile = optionalProfile();
  // A bad profile fails the whole call even when a usable "voice" is present; a valid profile
  // means "voice" is never read or checked.
  if (!profile) return profile.error();
  if (*profile) return std::optional<std::string>(wire::profileVoice(**profile));
  return optionalString("voice");
}

Status<ToolError> validateProfileName(std::string_view name) {
  const ToolError error =
      ToolError::invalid("profile names are 1-80 characters of letters, digits, space, - _ . /");
  const std::size_t length = characterCount(name);
  // Length is the characterCount of the name, and each scalar must then pass
  // isProfileNameCharacter; either failure gives the same message.
  if (length < 1 || length > profileNameLimit) return error;
  const std::u32string units = scalars(name);
  if (!std::all_of(units.begin(), units.end(), isProfileNameCharacter)) return error;
  return Ok{};
}

Expected<std::string> absolutePath(std::string_view path, std::string_view key, const std::string& home) {
  // A trailing slash is dropped, as a file location's path never shows one.
  const auto withoutTrailingSlash = [](std::string text) {
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
  };
  // A bare "~" returns home as given, untouched by the trailing-slash rule.
  if (path == "~") return home;
  if (path.starts_with("~/")) return withoutTrailingSlash(joinPath(home, path.substr(2)));
  // Anything not starting with "~/" or "/" fails here, including "~user/..." and "books/a.epub".
  if (!path.starts_with("/")) {
    // Built by appending: g++ 12 at -O3 warns falsely (-Wrestrict) about "'" + std::string.
    std::string message = "'";
    message.append(key);
    message += "' is a relative path: use an absolute path or ~/...";
    return ToolError::invalid(message);
  }
  return withoutTrailingSlash(std::string(path));
}

}  // namespace kestrune
