// Reading and writing JSON texts for the wire and for the speech server.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

/// Objects are std::map based, so keys come out sorted at every level.
using json = nlohmann::json;

/// Parses one complete JSON text (scalars allowed at top level). Returns
/// nothing for any syntax error, trailing text or invalid UTF-8.
std::optional<json> parseJSON(std::string_view text);

/// Parses and returns the value only when its top level is an object.
std::optional<json> parseJSONObject(std::string_view text);

/// True when arrays and objects nest more than `limit` levels deep (a
/// scalar is 0 levels, [] is 1). Iterative: safe for any depth the parser
/// accepts, whereas copying or comparing a value recurses once per level.
bool nestedDeeperThan(const json& value, std::size_t limit);

/// Compact text, keys sorted, "/" unescaped, raw UTF-8, integral numbers
/// without a fraction. Returns nothing when the value cannot be encoded
/// (NaN or infinity, a string that is not valid UTF-8).
std::optional<std::string> encodeJSON(const json& value);

/// encodeJSON appended to `out`. On false `out` holds a partial text, to be
/// discarded.
bool appendJSON(std::string& out, const json& value);

/// `text` as a JSON string literal appended to `out`; false (and `out`
/// partly written) when it is not valid UTF-8.
bool appendJSONString(std::string& out, std::string_view text);

}  // namespace kestrune
