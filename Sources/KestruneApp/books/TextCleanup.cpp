/*
 * Turns a book file's bytes into UTF-8 text whose line ends are all "\n", choosing the encoding by
 * byte order mark, else by whether the bytes are valid UTF-8, else reading them as Windows-1252.
 * Small helpers for cleaned text follow: a test for visible text, joining letter-spaced capitals,
 * joining lines across hyphenated breaks, and ASCII lowercasing.
 */
#include "books/TextCleanup.hpp"

#include "KestruneCommon/Utf8.hpp"

#include <array>
#include <cstdint>

namespace kestrune::app {

// Bytes outside 0x80–0x9F map to the code point of the same value, as in Latin-1, so 0x41 gives
// U+0041 and 0xE9 gives U+00E9; 0x85 gives high[5].
char32_t windows1252(unsigned char byte) {
  // 0x80-0x9F differ from Latin-1; the five unassigned bytes map to U+FFFD.
  static constexpr std::array<char32_t, 32> high = {0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                                    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD,
                                                    0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                                    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
  if (byte >= 0x80 && byte < 0xA0) return high[byte - 0x80];
  return byte;
}

namespace {

// Reads two bytes per unit, so an odd last byte is dropped; a high surrogate followed by a low one
// combines, e.g. D83D DE00 → 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, while an unpaired surrogate
// is passed on alone.
std::string fromUtf16(std::string_view bytes, bool bigEndian) {
  std::string out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    char32_t unit = bigEndian ? (a << 8 | b) : (b << 8 | a);
    if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < bytes.size()) {
      const auto c = static_cast<unsigned char>(bytes[i + 2]);
      const auto d = static_cast<unsigned char>(bytes[i + 3]);
      const char32_t low = bigEndian ? (c << 8 | d) : (d << 8 | c);
      if (low >= 0xDC00 && low < 0xE000) {
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    appendUTF8(out, unit);
  }
  return out;
}

// Each "\r\n" and each lone "\r" becomes one "\n": "a\r\nb\rc" → "a\nb\nc".
std::string unifyLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

std::string decodeText(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    // The mark says UTF-8; what is not is replaced, not read otherwise.
    const std::string_view rest = bytes.substr(3);
    return unifyLineEnds(isValidUTF8(rest) ? std::string(rest) : repairUTF8(rest));
  }
  if (bytes.starts_with("\xFF\xFE")) return unifyLineEnds(fromUtf16(bytes.substr(2), false));
  if (bytes.starts_with("\xFE\xFF")) return unifyLineEnds(fromUtf16(bytes.substr(2), true));
  // Without a mark, text that is valid UTF-8 is kept as it is; only otherwise is every byte read
  // as Windows-1252.
  if (isValidUTF8(bytes)) return unifyLineEnds(bytes);
  std::string out;
  // Bytes of 0x80 and above grow to two or three bytes of UTF-8, hence the extra eighth.
  out.reserve(bytes.size() + bytes.size() / 8);
  for (char c : bytes) appendUTF8(out, windows1252(static_cast<unsigned char>(c)));
  return unifyLineEnds(out);
}

namespace {

/// The length of the white space starting at `i`, or 0.
std::size_t spaceAt(std::string_view text, std::size_t i) {
  const char c = text[i];
  if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') return 1;
  if (text.substr(i).starts_with("\xC2\xA0")) return 2;  // no-break space
  return 0;
}

}  // namespace

// True at the first byte that is neither ASCII white space nor a no-break space; empty text gives
// false.
bool hasText(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t width = spaceAt(text, i);
    if (width == 0) return true;
    i += width;
  }
  return false;
}

// Joins "T I T L E" into "TITLE" when at least three single capitals are spaced one apart with no
// word byte before the first or after the last; "X Y Zed" stays as it is. Bytes of 0x80 and above
// count as word bytes.
std::string joinLetterSpacing(std::string_view text) {
  constexpr std::size_t fewestLetters = 3;
  const auto isCapital = [](char c) { return c >= 'A' && c <= 'Z'; };
  const auto isWordByte = [&](std::size_t i) {
    const char c = text[i];
    return (c >= 'a' && c <= 'z') || isCapital(c) || (c >= '0' && c <= '9') || static_cast<unsigned char>(c) >= 0x80;
  };
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // A run can only begin at a capital that follows no word character.
    if (!isCapital(text[i]) || (i > 0 && isWordByte(i - 1))) {
      out.push_back(text[i++]);
      continue;
    }
    // "X Y Z": each letter alone, the next one a single space on.
    std::size_t end = i + 1;
    std::size_t letters = 1;
    while (end + 1 < text.size() && text[end] == ' ' && isCapital(text[end + 1]) &&
           (end + 2 == text.size() || !isWordByte(end + 2))) {
      end += 2;
      ++letters;
    }
    const bool alone = end == text.size() || !isWordByte(end);
    if (letters >= fewestLetters && alone) {
      for (std::size_t k = i; k < end; k += 2) out.push_back(text[k]);
    } else {
      out.append(text.substr(i, end - i));
    }
    i = end;
  }
  return out;
}

// True for a line ending in a letter and "-" when the next starts with a lowercase ASCII letter:
// "conti-" then "nue".
bool brokenWord(std::string_view text, std::string_view next) {
  const std::size_t n = text.size();
  const auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  return n >= 2 && text[n - 1] == '-' && isLetter(text[n - 2]) && !next.empty() && next.front() >= 'a' &&
         next.front() <= 'z';
}

// A broken word loses its hyphen and joins directly ("conti-" + "nue" → "continue"); otherwise one
// space separates lines, with none before the first.
void appendLine(std::string& text, std::string_view line) {
  if (brokenWord(text, line)) {
    text.pop_back();
  } else if (!text.empty()) {
    text += ' ';
  }
  text += line;
}

// Only A–Z change; bytes of UTF-8 sequences pass through untouched.
std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace kestrune::app
