// UTF-8 as both programs handle it: validation, repair, decoding and
// encoding of scalars, and Unicode white space. Decoded by hand: it runs on
// every input line and over whole books.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune {

/// One scalar decoded from the start of a text.
struct DecodedScalar {
  char32_t scalar;     // meaningful only when valid
  std::size_t length;  // bytes consumed: the scalar, or one maximal invalid subpart
  bool valid;
};

/// Decodes one scalar at the start of `bytes` (not empty). An invalid sequence
/// consumes exactly its maximal subpart: the longest prefix that could still
/// begin a well-formed sequence, or one byte when not even the first fits.
DecodedScalar decodeUTF8(std::string_view bytes);

/// Length of the run of ASCII bytes at the start of `text`.
std::size_t asciiPrefix(std::string_view text);

/// Decodes bytes as UTF-8, replacing each invalid or cut-off sequence with
/// U+FFFD (one per maximal invalid subpart, as the Unicode standard recommends).
std::string repairUTF8(std::string_view bytes);

/// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs).
bool isValidUTF8(std::string_view bytes);

/// How many code points UTF-8 `text` holds: its bytes that start one (a
/// stray continuation byte counts for nothing). As a text view counts.
std::size_t codePointCount(std::string_view text);

/// The Unicode scalars of UTF-8 text; each invalid sequence becomes U+FFFD.
std::u32string scalars(std::string_view text);

/// Appends `scalar` as UTF-8; surrogates and values past U+10FFFF become U+FFFD.
void appendUTF8(std::string& out, char32_t scalar);

/// White space and line breaks: general category Z (Zs, Zl, Zp), U+0009 to
/// U+000D and U+0085.
bool isWhitespace(char32_t scalar);

/// Removes white space (as isWhitespace) at both ends. Input must be valid UTF-8.
std::string trimWhitespace(std::string_view text);

/// trimWhitespace without the copy: the trimmed part of `text`.
std::string_view trimWhitespaceView(std::string_view text);

/// Whether `text` holds nothing but white space (an empty text included).
bool isBlank(std::string_view text);

/// The longest prefix of `text` of at most `maxBytes` bytes that ends at a
/// scalar boundary (the next byte is not a continuation byte).
std::string_view utf8Prefix(std::string_view text, std::size_t maxBytes);

/// `text` when it has at most `maxBytes` bytes; else its utf8Prefix that
/// leaves room for "…", and "…": at most `maxBytes` bytes in all
/// (`maxBytes` at least 3).
std::string shortenUTF8(std::string_view text, std::size_t maxBytes);

/// Every run of ASCII white space and no-break spaces becomes one space;
/// nothing at either end. For titles and lines joined from a layout.
std::string collapseSpaces(std::string_view text);

}  // namespace kestrune
