// JSON reading through nlohmann (never throwing) and our own compact writer,
// which differs from dump() in number formatting and in refusing what JSON
// cannot carry.
#include "Json.hpp"

#include "Text.hpp"

#include <charconv>
#include <cmath>
#include <vector>

namespace kestrune {

std::optional<json> parseJSON(std::string_view text) {
  // A raw NUL is never valid JSON, but the parser takes it for the end of
  // input and would accept "{}\0anything".
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  json value = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<json> parseJSONObject(std::string_view text) {
  auto value = parseJSON(text);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

bool nestedDeeperThan(const json& value, std::size_t limit) {
  struct Level {
    const json* container;
    std::size_t depth;
  };
  std::vector<Level> pending;
  if (value.is_structured()) pending.push_back({&value, 1});
  while (!pending.empty()) {
    Level level = pending.back();
    pending.pop_back();
    if (level.depth > limit) return true;
    for (const auto& element : *level.container)
      if (element.is_structured()) pending.push_back({&element, level.depth + 1});
  }
  return false;
}

namespace {

bool appendString(std::string& out, const std::string& text) {
  if (!isValidUTF8(text)) return false;
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += hex[byte >> 4];
          out += hex[byte & 0xF];
        } else {
          out += c;  // "/" and non-ASCII stay as they are
        }
    }
  }
  out += '"';
  return true;
}

template <class Number>
void appendNumber(std::string& out, Number value) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

bool appendDouble(std::string& out, double value) {
  if (!std::isfinite(value)) return false;
  // Shortest round-trip text; an integral value comes out without a fraction
  // (100.0 -> "100"), large ones in exponent form, both valid JSON.
  appendNumber(out, value);
  return true;
}

bool append(std::string& out, const json& value) {
  switch (value.type()) {
    case json::value_t::null: out += "null"; return true;
    case json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return true;
    case json::value_t::number_integer: appendNumber(out, value.get<std::int64_t>()); return true;
    case json::value_t::number_unsigned: appendNumber(out, value.get<std::uint64_t>()); return true;
    case json::value_t::number_float: return appendDouble(out, value.get<double>());
    case json::value_t::string: return appendString(out, value.get_ref<const std::string&>());
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        if (!append(out, element)) return false;
      }
      out += ']';
      return true;
    }
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [name, element] : value.get_ref<const json::object_t&>()) {  // std::map: sorted
        if (!first) out += ',';
        first = false;
        if (!appendString(out, name)) return false;
        out += ':';
        if (!append(out, element)) return false;
      }
      out += '}';
      return true;
    }
    case json::value_t::binary:
    case json::value_t::discarded:
      return false;
  }
  return false;
}

}  // namespace

std::optional<std::string> encodeJSON(const json& value) {
  std::string out;
  if (!append(out, value)) return std::nullopt;
  return out;
}

}  // namespace kestrune
