// The checked view of one call's JSON arguments, with its readers.
#pragma once

#include "Errors.hpp"
#include "Json.hpp"

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kestrune {

/// A required text, as the tool was given it.
struct TextArgument {
  std::string value;           // untrimmed
  std::size_t characters = 0;  // user-perceived characters, counted once
};

class Arguments {
 public:
  /// Fails with the unknown-parameter message when `raw` has a member outside
  /// `allowed`; a `raw` that is no JSON object holds nothing. Taken by value,
  /// so that a caller done with the JSON moves it in.
  static Expected<Arguments> make(json raw, const std::set<std::string>& allowed);

  /// A required non-blank string of at most 500000 characters, moved out
  /// untrimmed (the member is left empty): a long text is never copied here.
  Expected<TextArgument> takeText(const std::string& key);
  /// Trimmed; missing, null or blank give nothing.
  Expected<std::optional<std::string>> optionalString(const std::string& key) const;
  /// A JSON boolean; missing or null give nothing.
  Expected<std::optional<bool>> optionalBool(const std::string& key) const;
  /// A JSON number from 0.25 to 4 inclusive; missing or null give nothing.
  Expected<std::optional<double>> optionalSpeed(const std::string& key) const;
  /// The "profile" member, trimmed and validated.
  Expected<std::optional<std::string>> optionalProfile() const;
  /// "profile:<name>" when a profile is given (voice then unread), else the trimmed "voice".
  Expected<std::optional<std::string>> voiceSelector() const;

  const json& raw() const { return raw_; }

 private:
  explicit Arguments(json raw) : raw_(std::move(raw)) {}
  json raw_;
};

/// 1 to 80 characters, each a profile-name character.
Status<ToolError> validateProfileName(std::string_view name);

/// "~" -> home, "~/rest" -> home/rest, "/..." unchanged (no "." or ".."
/// resolution; only a trailing slash is dropped); anything else fails with
/// the relative-path message naming `key`.
Expected<std::string> absolutePath(std::string_view path, std::string_view key, const std::string& home);

}  // namespace kestrune
