// Tool arguments from the input: Arguments::make with every tool's allowed
// set, then every reader on the members, plus validateProfileName and
// absolutePath on the input's strings. Each result is held against the
// argument rules themselves, so a wrong answer is a finding, not only a crash.
#include "FuzzCheck.hpp"

#include "Arguments.hpp"
#include "Json.hpp"
#include "Text.hpp"
#include "ToolCatalog.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace kestrune;

namespace {

constexpr std::size_t maxDepth = 512;       // deeper messages never reach a tool
constexpr std::size_t maxReaderKeys = 24;   // members read per input
constexpr std::size_t maxStrings = 64;      // strings checked as names and paths
const std::string home = "/home/fuzz";

// Builds the exact complaint every reader is expected to give, e.g. invalid("speed", "must be a
// number.") yields "Invalid arguments: 'speed' must be a number.".
std::string invalid(const std::string& key, const std::string& rest) {
  return "Invalid arguments: '" + key + "' " + rest;
}

// The reader must refuse, and with exactly this text; an accepted value is a finding of its own.
template <class T>
void expectError(const Expected<T>& got, const std::string& want, const char* reader) {
  if (got) fuzz::fail(std::string(reader) + " accepted what it must refuse", want);
  fuzz::require(got.error().message == want, std::string(reader) + " gave the wrong complaint", got.error().message);
}

/// The complaint or value the argument rules give for `raw[key]` as an optional string.
Expected<std::optional<std::string>> expectedOptionalString(const json& raw, const std::string& key) {
  // A missing member, a null, or a string that is blank after trimming all mean no value, so blank
  // text is not refused here, unlike takeText; any other JSON type is refused.
  auto it = raw.find(key);
  if (it == raw.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return ToolError(invalid(key, "must be a string."));
  std::string trimmed = trimWhitespace(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::optional<std::string>();
  return std::optional<std::string>(trimmed);
}

// When the rules refuse, the reader must refuse with the same message; when they accept, both
// values must compare equal.
template <class T>
void expectSame(const Expected<T>& got, const Expected<T>& want, const char* reader, const std::string& key) {
  if (!want) return expectError(got, want.error().message, reader);
  if (!got) fuzz::fail(std::string(reader) + " refused member '" + key + "'", got.error().message);
  fuzz::require(*got == *want, std::string(reader) + " returned the wrong value for '" + key + "'");
}

void checkMake(const json& raw) {
  const std::set<std::string> names = ToolCatalog::names();
  std::vector<std::string> tools(names.begin(), names.end());
  // Every input member is unknown for this tool, so any non-empty object must be refused.
  tools.push_back("no_such_tool");  // an empty allowed set
  for (const auto& tool : tools) {
    const std::set<std::string> allowed = ToolCatalog::allowedArguments(tool);
    std::vector<std::string> unknown;
    for (const auto& member : raw.items())
      if (!allowed.count(member.key())) unknown.push_back(member.key());
    auto made = Arguments::make(raw, allowed);
    // With no unknown members make must succeed and keep the object exactly as given.
    if (unknown.empty()) {
      if (!made) fuzz::fail("make refused only allowed members for " + tool, made.error().message);
      fuzz::require(made->raw() == raw, "make changed the arguments");
      continue;
    }
    if (made) fuzz::fail("make accepted an unknown member for " + tool, unknown.front());
    std::string list;
    for (const auto& name : allowed) list += (list.empty() ? "" : ", ") + name;  // ASCII: set order
    const std::string& message = made.error().message;
    const std::string prefix = "Invalid arguments: unknown parameter '";
    const std::string suffix = "'. Allowed: " + list + ".";
    // The size check keeps the substr below from underflowing when a short message matches a
    // prefix and suffix that overlap.
    fuzz::require(message.starts_with(prefix) && message.ends_with(suffix) &&
                      message.size() >= prefix.size() + suffix.size(),
                  "wrong unknown-parameter message", message);
    const std::string named = message.substr(prefix.size(), message.size() - prefix.size() - suffix.size());
    // The key named must be the least unknown one after NFC normalization, e.g. unknown keys "b"
    // and "a" must give "a", whatever their order in the input.
    std::string least = nfc(unknown.front());
    for (const auto& name : unknown) least = std::min(least, nfc(name));
    fuzz::require(nfc(named) == least, "make named not the first unknown member", named);
  }
}

void checkReaders(const json& raw) {
  std::set<std::string> everyKey;
  for (const auto& member : raw.items()) everyKey.insert(member.key());
  // Every key is allowed, so make must accept any object here.
  auto made = Arguments::make(raw, everyKey);
  if (!made) fuzz::fail("make refused members that are all allowed", made.error().message);
  const Arguments& args = *made;

  // The fixed keys are tried even when the input lacks them, so the absent case of each reader is
  // always checked; at most 17 input keys are added to these 7.
  std::set<std::string> keys = {"text", "speed", "wait", "profile", "voice", "path", "overwrite"};
  for (const auto& key : everyKey) {
    if (keys.size() >= maxReaderKeys) break;
    keys.insert(key);
  }
  for (const auto& key : keys) {
    const auto it = raw.find(key);
    const bool absent = it == raw.end() || it->is_null();

    // text: a non-blank string, untrimmed, at most 500000 characters.
    Expected<std::string> wantText = ToolError(invalid(key, "is required and must be a non-empty string."));
    // Only a present string that is non-blank after trimming can pass, yet the value kept is
    // untrimmed and its length is counted in characters, not bytes.
    if (it != raw.end() && it->is_string() && !trimWhitespace(it->get_ref<const std::string&>()).empty()) {
      const std::string& value = it->get_ref<const std::string&>();
      const std::size_t count = characterCount(value);
      wantText = count <= 500000
                     ? Expected<std::string>(value)
                     : ToolError(invalid(key, "is too long (" + std::to_string(count) + " characters; limit 500000)."));
    }
    // Taken from a copy: taking leaves the member empty for the readers below.
    Arguments fresh = args;
    auto taken = fresh.takeText(key);
    if (taken) {
      fuzz::require(taken->characters == characterCount(taken->value), "takeText miscounted", taken->value);
      // Taking replaces the member with an empty string in the copy's raw object rather than
      // removing it.
      fuzz::require(fresh.raw()[key] == "", "takeText left the text behind", key);
    }
    expectSame(taken ? Expected<std::string>(taken->value) : Expected<std::string>(taken.error()), wantText,
               "takeText", key);

    expectSame(args.optionalString(key), expectedOptionalString(raw, key), "optionalString", key);

    // Absent or null gives no value; any present non-boolean, numbers included, is refused.
    Expected<std::optional<bool>> wantBool = std::optional<bool>();
    if (!absent) {
      wantBool = it->is_boolean() ? Expected<std::optional<bool>>(std::optional<bool>(it->get<bool>()))
                                  : ToolError(invalid(key, "must be true or false."));
    }
    expectSame(args.optionalBool(key), wantBool, "optionalBool", key);

    Expected<std::optional<double>> wantSpeed = std::optional<double>();
    if (!absent) {
      if (!it->is_number()) {
        wantSpeed = ToolError(invalid(key, "must be a number."));
      } else {
        const double speed = it->get<double>();
        // The bounds are inclusive: 4 and 0.25 pass, 4.01 and 0.2 are refused; a JSON integer is
        // read as a double too.
        wantSpeed = std::isfinite(speed) && speed >= 0.25 && speed <= 4
                        ? Expected<std::optional<double>>(std::optional<double>(speed))
                        : ToolError(invalid(key, "must be between 0.25 and 4."));
      }
    }
    expectSame(args.optionalSpeed(key), wantSpeed, "optionalSpeed", key);
  }

  // The profile, validated; and the voice selector built on it.
  Expected<std::optional<std::string>> wantProfile = expectedOptionalString(raw, "profile");
  // Only a present, non-blank profile is validated, and its trimmed form is what
  // validateProfileName sees.
  if (wantProfile && *wantProfile) {
    if (auto valid = validateProfileName(**wantProfile); !valid) wantProfile = valid.error();
  }
  expectSame(args.optionalProfile(), wantProfile, "optionalProfile", "profile");

  // A valid profile wins as "profile:" plus its name, e.g. profile " Ann " with voice "x" gives
  // "profile:Ann"; with no profile the voice string is used; a bad profile's complaint carries
  // over.
  Expected<std::optional<std::string>> wantVoice = wantProfile;
  if (wantProfile && *wantProfile) wantVoice = std::optional<std::string>("profile:" + **wantProfile);
  if (wantProfile && !*wantProfile) wantVoice = expectedOptionalString(raw, "voice");
  expectSame(args.voiceSelector(), wantVoice, "voiceSelector", "voice");
}

// A name is either refused with this one complaint, or it is 1 to 80 characters of the listed
// ASCII; bytes from 0x80 up are let through here unchecked.
void checkName(const std::string& name) {
  auto valid = validateProfileName(name);
  if (!valid) {
    fuzz::require(valid.error().message ==
                      "Invalid arguments: profile names are 1-80 characters of letters, digits, space, - _ . /",
                  "wrong profile-name complaint", valid.error().message);
    return;
  }
  const std::size_t count = characterCount(name);
  fuzz::require(count >= 1 && count <= 80, "profile name of a wrong length accepted", name);
  for (unsigned char c : name) {
    const bool allowedASCII = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                              c == ' ' || c == '-' || c == '_' || c == '.' || c == '/';
    fuzz::require(c >= 0x80 || allowedASCII, "profile name with a forbidden character accepted", name);
  }
}

// Paths of the form "~", "~/..." or "/..." must be accepted; every other string must be refused
// with the relative-path complaint.
void checkPath(const std::string& path) {
  auto location = absolutePath(path, "path", home);
  if (path == "~" || path.starts_with("~/") || path.starts_with("/")) {
    if (!location) fuzz::fail("absolutePath refused an absolute path", path);
    fuzz::require(location->starts_with("/"), "absolutePath gave a relative location", *location);
    fuzz::require(*location == "/" || !location->ends_with("/"), "location keeps a trailing slash", *location);
    if (path.starts_with("/")) {
      // Trailing slashes are dropped but one is kept for the root, e.g. "/a/b//" must give "/a/b"
      // and "///" must give "/".
      std::string want = path;
      while (want.size() > 1 && want.back() == '/') want.pop_back();
      fuzz::require(*location == want, "absolute path changed", *location);
    } else {
      // Home-based paths are checked only for the home prefix, not for their exact form.
      fuzz::require(location->starts_with(home), "home path not under home", *location);
    }
    return;
  }
  expectError(location, "Invalid arguments: 'path' is a relative path: use an absolute path or ~/...", "absolutePath");
}

/// The strings worth trying as names and paths: top-level keys and string
/// values, each also trimmed as the tools pass it.
void collectStrings(const json& value, std::vector<std::string>& out) {
  // A non-object input adds only itself when it is a string; arrays and numbers add nothing.
  if (!value.is_object()) {
    if (value.is_string()) out.push_back(value.get<std::string>());
    return;
  }
  // Only top-level members are taken, each key and any string value, with no descent into nested
  // values; the limit is tested before each member, so up to two strings past it can be added.
  for (const auto& member : value.items()) {
    if (out.size() >= maxStrings) return;
    out.push_back(member.key());
    if (member.value().is_string()) out.push_back(member.value().get<std::string>());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The raw input, made valid UTF-8, is tried as a name and path even when it is not JSON.
  std::vector<std::string> strings = {repairUTF8(bytes)};

  // Inputs nested deeper than the limit skip every JSON check, leaving only the raw string.
  if (auto parsed = parseJSON(bytes); parsed && !nestedDeeperThan(*parsed, maxDepth)) {
    // make and the readers need an object; other JSON values still give strings to try.
    if (parsed->is_object()) {
      checkMake(*parsed);
      checkReaders(*parsed);
    }
    collectStrings(*parsed, strings);
  }
  for (const auto& text : strings) {
    const std::string trimmed = trimWhitespace(text);
    // Each string is tried untrimmed and trimmed, e.g. " /a " must be refused as relative while
    // "/a" must be accepted.
    for (const std::string* candidate : {&text, &trimmed}) {
      checkName(*candidate);
      checkPath(*candidate);
    }
  }
  return 0;
}
