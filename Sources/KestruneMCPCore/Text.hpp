// Unicode text helpers (ICU): repair, trimming, character counts, case.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune {

/// Decodes bytes as UTF-8, replacing each invalid or cut-off sequence with
/// U+FFFD (one per maximal invalid subpart, as the Unicode standard recommends).
std::string repairUTF8(std::string_view bytes);

/// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs).
bool isValidUTF8(std::string_view bytes);

/// Removes white space and line breaks at both ends: general category Z
/// (Zs, Zl, Zp), U+0009 to U+000D and U+0085. Input must be valid UTF-8.
std::string trimWhitespace(std::string_view text);

/// trimWhitespace without the copy: the trimmed part of `text`.
std::string_view trimWhitespaceView(std::string_view text);

/// Removes only spaces and tabs at both ends.
std::string trimSpacesAndTabs(std::string_view text);

/// User-perceived characters (extended grapheme clusters, UAX #29).
std::size_t characterCount(std::string_view text);

/// Unicode default lower-case mapping, independent of any locale.
std::string lowercased(std::string_view text);

/// Equal after default case folding (and NFC), e.g. "Narrator" and "NARRATOR".
bool equalsIgnoringCase(std::string_view a, std::string_view b);

/// NFC normal form.
std::string nfc(std::string_view text);

/// The Unicode scalars of UTF-8 text; each invalid sequence becomes U+FFFD.
std::u32string scalars(std::string_view text);

/// Letters (L), marks (M), numbers (N), space, '-', '_', '.', '/'.
bool isProfileNameCharacter(char32_t scalar);

/// A double-quoted string literal: backslash, double quote and single quote
/// escaped with a backslash; \n, \r, \t and \0 as escapes; other control
/// characters as \u{XX}. Used where a message shows a value "as written".
std::string quotedLiteral(std::string_view text);

}  // namespace kestrune
