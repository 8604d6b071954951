// Small text helpers shared by the book readers: decoding unknown bytes to
// UTF-8, and tidying white space for speech and titles (collapseSpaces
// comes with the UTF-8 basics).
#pragma once

#include <string>
#include <string_view>

#include "KestruneCommon/Utf8.hpp"

namespace kestrune::app {

/// The code point of a Windows-1252 byte (the superset of Latin-1 that
/// older text files and RTF use).
char32_t windows1252(unsigned char byte);

/// Text of unknown encoding as UTF-8: a UTF-8 or UTF-16 byte-order mark is
/// honoured and removed (what is not valid after it becomes U+FFFD); valid
/// UTF-8 is kept; anything else is read as Windows-1252. Line ends become "\n".
std::string decodeText(std::string_view bytes);

/// Whether `text` holds anything but white space.
bool hasText(std::string_view text);

/// `text` with letter-spaced words set solid: a run of at least three
/// single capital letters (A to Z) parted by single spaces, standing alone
/// ("N O T E" → "NOTE"). One pass.
std::string joinLetterSpacing(std::string_view text);

/// Whether `text` ends in a word broken by a hyphen ("pro-") and `next`
/// goes on with the rest of it ("cess").
bool brokenWord(std::string_view text, std::string_view next);

/// Appends `line` to a paragraph's `text`: with a space, or, after a word
/// broken by a hyphen at the line's end and a lower-case continuation,
/// joined ("some-" + "thing" → "something").
void appendLine(std::string& text, std::string_view line);

/// `text` lower-cased in ASCII only.
std::string asciiLower(std::string_view text);

}  // namespace kestrune::app
