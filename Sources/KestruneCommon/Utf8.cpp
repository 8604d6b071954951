/*
 * UTF-8 helpers built around decodeUTF8. It reads one scalar from the front of a byte view and
 * reports a length even for invalid input, so callers can always step past it. Validation, repair,
 * trimming and conversion to char32_t all loop on it, and isValidUTF8 first skips ASCII runs with
 * asciiPrefix. White space beyond ASCII comes from ICU's general categories.
 */
#include "Utf8.hpp"

#include <unicode/uchar.h>

#include <cstdint>
#include <cstring>

namespace kestrune {

// Eight bytes at a time: input lines and tool texts are mostly ASCII.
std::size_t asciiPrefix(std::string_view text) {
  // A word with no high bit set holds eight ASCII bytes, and memcpy avoids an unaligned load. The
  // byte loop finishes the tail and rescans the word where the scan stopped.
  constexpr std::uint64_t highBits = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    if ((word & highBits) != 0) break;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

DecodedScalar decodeUTF8(std::string_view bytes) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  // Precondition: bytes is not empty.
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};

  std::size_t need;              // continuation bytes after the lead
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  char32_t scalar;
  // C0 and C1 could only encode ASCII in overlong form, and F5 to FF or a continuation byte cannot
  // lead. Each of these returns invalid with length 1.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    scalar = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    scalar = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;       // overlong
    if (lead == 0xED) high = 0x9F;      // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    scalar = lead & 0x07;
    if (lead == 0xF0) low = 0x90;       // overlong
    if (lead == 0xF4) high = 0x8F;      // above U+10FFFF
  } else {
    return {0, 1, false};
  }

  for (std::size_t i = 1; i <= need; ++i) {
    // A failure reports the bytes examined so far, lead included. E2 82 at the end of input gives
    // length 2; E2 28 gives length 1, so the 0x28 is decoded again on its own.
    if (i >= bytes.size()) return {0, i, false};
    const unsigned char c = byte(i);
    const unsigned char lo = i == 1 ? low : 0x80;
    const unsigned char hi = i == 1 ? high : 0xBF;
    if (c < lo || c > hi) return {0, i, false};
    scalar = (scalar << 6) | (c & 0x3F);
  }
  // For E2 82 AC: the scalar starts at 2, becomes (2 << 6) | 2 = 0x82, then (0x82 << 6) | 0x2C =
  // 0x20AC, with length 3.
  return {scalar, need + 1, true};
}

bool isWhitespace(char32_t c) {
  if (c < 0x80) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  // Values past U+10FFFF are not scalars and are never white space. U+0085 is checked separately
  // because its general category is not Z.
  if (c > 0x10FFFF) return false;
  return c == 0x85 || (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_Z_MASK) != 0;
}

std::string repairUTF8(std::string_view bytes) {
  if (isValidUTF8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  while (!bytes.empty()) {
    const DecodedScalar d = decodeUTF8(bytes);
    if (d.valid) {
      out.append(bytes.substr(0, d.length));
    } else {
      // Each invalid run reported by decodeUTF8 becomes one U+FFFD.
      out += "\xEF\xBF\xBD";
    }
    bytes.remove_prefix(d.length);
  }
  return out;
}

std::size_t codePointCount(std::string_view text) {
  std::size_t count = 0;
  // Counts every byte that is not a continuation byte, which is exact only for valid UTF-8.
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

bool isValidUTF8(std::string_view bytes) {
  std::size_t i = 0;
  for (;;) {
    // ASCII runs are skipped in bulk; decoding happens only at non-ASCII bytes.
    i += asciiPrefix(bytes.substr(i));
    if (i >= bytes.size()) return true;
    const DecodedScalar d = decodeUTF8(bytes.substr(i));
    if (!d.valid) return false;
    i += d.length;
  }
}

std::string trimWhitespace(std::string_view text) { return std::string(trimWhitespaceView(text)); }

std::string_view trimWhitespaceView(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const DecodedScalar d = decodeUTF8(text.substr(begin));
    // An invalid byte stops trimming at the front just as a non-space does.
    if (!d.valid || !isWhitespace(d.scalar)) break;
    begin += d.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const unsigned char last = static_cast<unsigned char>(text[end - 1]);
    if (last < 0x80) {
      if (!isWhitespace(last)) break;
      --end;
      continue;
    }
    // Step back to the lead byte of the last scalar (at most three continuation bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    // The candidate must decode exactly up to `end`. A stray continuation byte or a truncated
    // sequence stops trimming and is kept.
    const DecodedScalar d = decodeUTF8(text.substr(start, end - start));
    if (!d.valid || start + d.length != end || !isWhitespace(d.scalar)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool isBlank(std::string_view text) { return trimWhitespaceView(text).empty(); }

std::u32string scalars(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const DecodedScalar d = decodeUTF8(text);
    // Each invalid run becomes one U+FFFD, as in repairUTF8.
    out += d.valid ? d.scalar : U'\uFFFD';
    text.remove_prefix(d.length);
  }
  return out;
}

namespace {

/// The length of the ASCII white space or no-break space starting at `i`, or 0.
std::size_t layoutSpaceAt(std::string_view text, std::size_t i) {
  const char c = text[i];
  if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') return 1;
  // C2 A0 is U+00A0, the no-break space.
  if (text.substr(i).starts_with("\xC2\xA0")) return 2;
  return 0;
}

}  // namespace

std::string_view utf8Prefix(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  std::size_t end = maxBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string shortenUTF8(std::string_view text, std::size_t maxBytes) {
  static constexpr std::string_view ellipsis = "\xE2\x80\xA6";
  if (text.size() <= maxBytes) return std::string(text);
  // The ellipsis takes three bytes. With maxBytes 10 the result is at most 7 bytes of text plus
  // the ellipsis; at 3 or less it is the ellipsis alone.
  std::string out(utf8Prefix(text, maxBytes > ellipsis.size() ? maxBytes - ellipsis.size() : 0));
  out += ellipsis;
  return out;
}

std::string collapseSpaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pendingSpace = false;
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t width = layoutSpaceAt(text, i)) {
      // A run of spaces becomes one pending space, written only before the next non-space and
      // never at the start. Leading and trailing runs vanish: " a\t\n b " gives "a b".
      pendingSpace = !out.empty();
      i += width;
      continue;
    }
    if (pendingSpace) out.push_back(' ');
    pendingSpace = false;
    out.push_back(text[i++]);
  }
  return out;
}

void appendUTF8(std::string& out, char32_t c) {
  // Surrogates and values past U+10FFFF cannot be encoded, so they are written as U+FFFD.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace kestrune
