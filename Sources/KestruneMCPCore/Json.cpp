// Our own compact JSON writer, which differs from dump() in number formatting
// and in refusing what JSON cannot carry, and the nesting measure. The reader
// is in JsonParser.cpp.
#include "Json.hpp"

#include "Text.hpp"

#include <charconv>
#include <cmath>
#include <vector>

namespace kestrune {

bool nestedDeeperThan(const json& value, std::size_t limit) {
  struct Level {
    const json* container;
    std::size_t depth;
  };
  if (!value.is_structured()) return false;
  // Most messages are one or two levels deep: settle those without the stack.
  const auto holdsContainer = [](const json& container) {
    for (const auto& element : container)
      if (element.is_structured()) return true;
    return false;
  };
  bool deeperThanOne = false;
  bool deeperThanTwo = false;
  for (const auto& element : value) {
    if (!element.is_structured()) continue;
    deeperThanOne = true;
    if ((deeperThanTwo = holdsContainer(element))) break;
  }
  if (!deeperThanTwo) return (deeperThanOne ? 2u : 1u) > limit;

  std::vector<Level> pending;
  pending.push_back({&value, 1});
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

/// True for the bytes a JSON string must escape: quote, backslash, controls.
bool needsEscape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

/// The letter of a two-character escape ("\n" and the like), or 0 for a
/// byte written as \u00XX.
char shortEscape(unsigned char c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    default: return 0;
  }
}

}  // namespace

bool appendJSONString(std::string& out, std::string_view text) {
  if (!isValidUTF8(text)) return false;
  static constexpr char hex[] = "0123456789abcdef";
  // Sized exactly, with a little for what usually follows (closing braces,
  // a short member), so that a long string is not regrown and copied.
  std::size_t escapes = 0;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (needsEscape(byte)) escapes += shortEscape(byte) != 0 ? 1 : 5;
  }
  const std::size_t needed = text.size() + escapes + 2;
  if (out.capacity() - out.size() < needed) out.reserve(out.size() + needed + 64);
  out += '"';
  // Runs without anything to escape ("/" and non-ASCII included) go in whole.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (!needsEscape(byte)) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    out += '\\';
    if (const char letter = shortEscape(byte)) {
      out += letter;
    } else {
      out += "u00";
      out += hex[byte >> 4];
      out += hex[byte & 0xF];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
  return true;
}

namespace {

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

}  // namespace

bool appendJSON(std::string& out, const json& value) {
  switch (value.type()) {
    case json::value_t::null: out += "null"; return true;
    case json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return true;
    case json::value_t::number_integer: appendNumber(out, value.get<std::int64_t>()); return true;
    case json::value_t::number_unsigned: appendNumber(out, value.get<std::uint64_t>()); return true;
    case json::value_t::number_float: return appendDouble(out, value.get<double>());
    case json::value_t::string: return appendJSONString(out, value.get_ref<const std::string&>());
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        if (!appendJSON(out, element)) return false;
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
        if (!appendJSONString(out, name)) return false;
        out += ':';
        if (!appendJSON(out, element)) return false;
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

std::optional<std::string> encodeJSON(const json& value) {
  std::string out;
  if (!appendJSON(out, value)) return std::nullopt;
  return out;
}

}  // namespace kestrune
