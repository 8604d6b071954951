// The JSON reader: one pass over a contiguous text straight into a json
// value. It accepts exactly what nlohmann's parser accepts (RFC 8259, a
// leading UTF-8 byte order mark, scalars at top level, the last of duplicate
// keys) and types numbers the same way, but copies each string once and
// never recurses, so any depth is safe on any stack.
#include "Json.hpp"

#include "HugePages.hpp"
#include "KestruneCommon/Utf8.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace kestrune {
namespace {

/// Bytes a string can hold without a closer look: printable ASCII other
/// than the quote and the backslash.
bool isPlainStringByte(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

/// True when one of the eight bytes of `word` is not a plain string byte.
bool hasSpecialByte(std::uint64_t word) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  const auto hasZero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  const std::uint64_t control = (word - ones * 0x20) & ~word & highs;  // a byte below 0x20
  return ((word & highs) | control | hasZero(word ^ (ones * '"')) | hasZero(word ^ (ones * '\\'))) != 0;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// The containers still open around the cursor, innermost last. The first
/// levels live inline: messages are shallow, and this runs for every line.
class OpenContainers {
 public:
  bool empty() const { return size_ == 0; }
  json* back() const { return size_ <= inlineLevels ? inline_[size_ - 1] : deeper_.back(); }
  void push_back(json* container) {
    if (size_ < inlineLevels)
      inline_[size_] = container;
    else
      deeper_.push_back(container);
    ++size_;
  }
  void pop_back() {
    if (size_ > inlineLevels) deeper_.pop_back();
    --size_;
  }

 private:
  static constexpr std::size_t inlineLevels = 16;
  json* inline_[inlineLevels] = {};
  std::vector<json*> deeper_;
  std::size_t size_ = 0;
};

class Parser {
 public:
  explicit Parser(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<json> parse() {
    // A byte order mark is skipped only as the very first bytes.
    if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
    json root;
    if (!parseInto(root)) return std::nullopt;
    skipWhitespace();
    if (p_ != end_) return std::nullopt;
    return root;
  }

 private:
  /// Parses the value at the cursor into `root`. Open containers wait on an
  /// explicit stack; `slot` is where the next value goes.
  bool parseInto(json& root) {
    OpenContainers open;
    json* slot = &root;
    for (;;) {
      skipWhitespace();
      if (p_ == end_) return false;
      switch (*p_) {
        case '{':
          ++p_;
          *slot = json::object();
          skipWhitespace();
          if (p_ != end_ && *p_ == '}') {
            ++p_;
            break;
          }
          open.push_back(slot);
          if (!(slot = memberSlot(*slot))) return false;
          continue;
        case '[':
          ++p_;
          *slot = json::array();
          skipWhitespace();
          if (p_ != end_ && *p_ == ']') {
            ++p_;
            break;
          }
          open.push_back(slot);
          slot = &elementSlot(*slot);
          continue;
        case '"': {
          ++p_;
          std::string text;
          if (!parseString(text)) return false;
          *slot = std::move(text);
          break;
        }
        case 't':
          if (!literal("true")) return false;
          *slot = true;
          break;
        case 'f':
          if (!literal("false")) return false;
          *slot = false;
          break;
        case 'n':
          if (!literal("null")) return false;
          *slot = nullptr;
          break;
        default:
          if (!parseNumber(*slot)) return false;
          break;
      }
      // A value is complete: close the containers it completes, then find
      // the slot of the next value, if any.
      for (;;) {
        if (open.empty()) return true;
        json& container = *open.back();
        skipWhitespace();
        if (p_ == end_) return false;
        const char c = *p_++;
        if (c == ',') {
          if (container.is_object()) {
            if (!(slot = memberSlot(container))) return false;
          } else {
            slot = &elementSlot(container);
          }
          break;
        }
        if (c != (container.is_object() ? '}' : ']')) return false;
        open.pop_back();
      }
    }
  }

  /// Reads `"key" :` and returns the member's slot; a repeated key gets the
  /// slot of the first, so the last value wins.
  json* memberSlot(json& object) {
    skipWhitespace();
    if (p_ == end_ || *p_ != '"') return nullptr;
    ++p_;
    std::string key;
    if (!parseString(key)) return nullptr;
    skipWhitespace();
    if (p_ == end_ || *p_ != ':') return nullptr;
    ++p_;
    return &object.get_ref<json::object_t&>()[std::move(key)];
  }

  static json& elementSlot(json& array) {
    auto& elements = array.get_ref<json::array_t&>();
    elements.emplace_back();
    return elements.back();
  }

  void skipWhitespace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
      return false;
    p_ += word.size();
    return true;
  }

  /// The rest of a string after its opening quote, into `out`. Runs of plain
  /// bytes are copied whole; the common string without escapes is one copy.
  bool parseString(std::string& out) {
    const char* run = p_;
    for (;;) {
      while (end_ - p_ >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p_, sizeof word);
        if (hasSpecialByte(word)) break;
        p_ += 8;
      }
      while (p_ != end_ && isPlainStringByte(static_cast<unsigned char>(*p_))) ++p_;
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (out.empty() && static_cast<std::size_t>(p_ - run) >= hugeBufferSize) {
          out.reserve(static_cast<std::size_t>(p_ - run));
          preferHugePages(out.data(), out.capacity());
        }
        out.append(run, p_);
        ++p_;
        return true;
      }
      if (c < 0x20) return false;  // control characters must be escaped
      if (c >= 0x80) {
        if (!skipUTF8Sequence()) return false;
        continue;
      }
      // A backslash: flush the run, then decode the escape. Escapes only
      // shrink, so the raw rest of the string bounds what is still to come:
      // reserved once, a long string with escapes is not regrown and copied.
      if (out.empty()) out.reserve(static_cast<std::size_t>(p_ - run) + rawLengthFrom(p_));
      out.append(run, p_);
      ++p_;
      if (!parseEscape(out)) return false;
      run = p_;
    }
  }

  /// The bytes from `from` up to the closing quote of the string it is in
  /// (or the end of the text), escaped characters stepped over.
  std::size_t rawLengthFrom(const char* from) const {
    const char* q = from;
    while (q != end_ && *q != '"') q += (*q == '\\' && end_ - q > 1) ? 2 : 1;
    return static_cast<std::size_t>(q - from);
  }

  /// Steps over one well-formed multi-byte UTF-8 sequence (no overlongs, no
  /// surrogates, nothing above U+10FFFF).
  bool skipUTF8Sequence() {
    const auto byte = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(p_[i]); };
    const unsigned char lead = byte(0);
    std::ptrdiff_t need;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (end_ - p_ <= need) return false;
    for (std::ptrdiff_t i = 1; i <= need; ++i) {
      const unsigned char c = byte(i);
      if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xBF)) return false;
    }
    p_ += need + 1;
    return true;
  }

  bool parseEscape(std::string& out) {
    if (p_ == end_) return false;
    switch (*p_++) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    int unit = hexUnit();
    if (unit < 0) return false;
    char32_t scalar = static_cast<char32_t>(unit);
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a low surrogate alone
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate must be followed by an escaped low one.
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      const int low = hexUnit();
      if (low < 0xDC00 || low > 0xDFFF) return false;
      scalar = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
    }
    appendUTF8(out, scalar);
    return true;
  }

  /// Four hexadecimal digits, or -1.
  int hexUnit() {
    if (end_ - p_ < 4) return -1;
    int value = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hexValue(p_[i]);
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    p_ += 4;
    return value;
  }

  /// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)? . An integer is unsigned
  /// when it has no sign and fits 64 bits, signed when negative and fitting
  /// 64 bits, and otherwise a double like any number with a fraction or an
  /// exponent; a double that overflows is an error.
  bool parseNumber(json& slot) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    const auto isDigit = [&] { return p_ != end_ && *p_ >= '0' && *p_ <= '9'; };
    if (!isDigit()) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (isDigit()) ++p_;
    }
    bool integral = true;
    if (p_ != end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (!isDigit()) return false;
      while (isDigit()) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!isDigit()) return false;
      while (isDigit()) ++p_;
    }
    if (integral) {
      if (negative) {
        std::int64_t value;
        auto [end, error] = std::from_chars(start, p_, value);
        if (error == std::errc() && end == p_) {
          slot = value;
          return true;
        }
      } else {
        std::uint64_t value;
        auto [end, error] = std::from_chars(start, p_, value);
        if (error == std::errc() && end == p_) {
          slot = value;
          return true;
        }
      }
    }
    double value;
    if (!toDouble(start, p_, value) || !std::isfinite(value)) return false;
    slot = value;
    return true;
  }

  /// The nearest double; what underflows becomes zero (or the nearest
  /// subnormal), as strtod gives it.
  static bool toDouble(const char* first, const char* last, double& value) {
    auto [end, error] = std::from_chars(first, last, value);
    if (error == std::errc() && end == last) return true;
    if (error != std::errc::result_out_of_range) return false;
    std::string text(first, last);  // strtod needs a terminator
    errno = 0;
    value = std::strtod(text.c_str(), nullptr);
    return true;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

std::optional<json> parseJSON(std::string_view text) {
  // A raw NUL is refused like any other stray byte: it is never white space
  // and never allowed unescaped in a string.
  return Parser(text).parse();
}

std::optional<json> parseJSONObject(std::string_view text) {
  auto value = parseJSON(text);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

}  // namespace kestrune
