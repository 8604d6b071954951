// Unicode text helpers (ICU): character counts, case, normal forms. The
// UTF-8 basics (repair, white space, scalars) come with it.
#pragma once

#include "KestruneCommon/Utf8.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune {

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

/// Letters (L), marks (M), numbers (N), space, '-', '_', '.', '/'.
bool isProfileNameCharacter(char32_t scalar);

/// A double-quoted string literal: backslash, double quote and single quote
/// escaped with a backslash; \n, \r, \t and \0 as escapes; other control
/// characters as \u{XX}. Used where a message shows a value "as written".
std::string quotedLiteral(std::string_view text);

}  // namespace kestrune
