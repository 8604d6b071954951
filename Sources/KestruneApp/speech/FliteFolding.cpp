/*
 * Rewrites a sentence into ASCII for flite while keeping its source map. ASCII bytes pass through
 * untouched. Each multibyte UTF-8 character is replaced by its letter from latinBase, by a word or
 * mark from foldOther, or by nothing. The work goes through a TextRewriter, so untouched runs stay
 * verbatim and each replacement stands for exactly the bytes of the character it replaced, which
 * lets spoken words still be traced back to the source.
 */
#include "speech/FliteFolding.hpp"

#include "KestruneCommon/Utf8.hpp"

#include <array>
#include <string_view>

namespace kestrune::app {
namespace {

/// U+00C0 to U+017F (Latin-1 letters and Latin Extended-A) without their marks.
constexpr std::array<std::string_view, 0xC0> latinBase = {
    "A", "A", "A", "A", "A", "A", "AE", "C", "E", "E", "E", "E", "I", "I", "I", "I",
    "D", "N", "O", "O", "O", "O", "O", "", "O", "U", "U", "U", "U", "Y", "Th", "ss",
    "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",
    "d", "n", "o", "o", "o", "o", "o", "", "o", "u", "u", "u", "u", "y", "th", "y",
    "A", "a", "A", "a", "A", "a", "C", "c", "C", "c", "C", "c", "C", "c", "D", "d",
    "D", "d", "E", "e", "E", "e", "E", "e", "E", "e", "E", "e", "G", "g", "G", "g",
    "G", "g", "G", "g", "H", "h", "H", "h", "I", "i", "I", "i", "I", "i", "I", "i",
    "I", "i", "IJ", "ij", "J", "j", "K", "k", "k", "L", "l", "L", "l", "L", "l", "L",
    "l", "L", "l", "N", "n", "N", "n", "N", "n", "n", "N", "n", "O", "o", "O", "o",
    "O", "o", "OE", "oe", "R", "r", "R", "r", "R", "r", "S", "s", "S", "s", "S", "s",
    "S", "s", "T", "t", "T", "t", "T", "t", "U", "u", "U", "u", "U", "u", "U", "u",
    "U", "u", "U", "u", "W", "w", "Y", "y", "Y", "Z", "z", "Z", "z", "Z", "z", "s",
};

/// What flite is given for a character past ASCII that is no Latin letter,
/// or nothing when it has no reading.
std::string_view foldOther(char32_t c) {
  // Words come back with spaces around them so they never run into neighbouring letters; the
  // doubled spaces this can leave are collapsed later by the front end's tidy step. An empty
  // result drops the character.
  switch (c) {
    case 0x2018: case 0x2019: case 0x201A: case 0x201B: case 0x2032: return "'";
    case 0x201C: case 0x201D: case 0x201E: case 0x201F: case 0xAB: case 0xBB: case 0x2033: return "\"";
    case 0x2010: case 0x2011: return "-";
    case 0x2012: case 0x2013: case 0x2014: case 0x2015: case 0x2E3A: case 0x2E3B: return ", ";
    case 0x2026: return "...";
    case 0xA3: return " pounds ";
    case 0x20AC: return " euros ";
    case 0xA5: return " yen ";
    case 0xA2: return " cents ";
    case 0xB0: return " degrees ";
    case 0xB1: return " plus or minus ";
    case 0xD7: return " times ";
    case 0xF7: return " divided by ";
    case 0xA7: return " section ";
    case 0xB6: return " paragraph ";
    case 0xA9: return " copyright ";
    case 0xAE: return " registered ";
    case 0x2122: return " trademark ";
    case 0x2192: return " to ";
    case 0x2190: return " from ";
    case 0x2264: return " less than or equal to ";
    case 0x2265: return " greater than or equal to ";
    case 0x2260: return " not equal to ";
    case 0x2248: return " approximately ";
    case 0x221E: return " infinity ";
    case 0xBD: return " one half ";
    case 0xBC: return " one quarter ";
    case 0xBE: return " three quarters ";
    case 0xB2: return " squared ";
    case 0xB3: return " cubed ";
    case 0xB5: case 0x3BC: return " micro ";
    case 0x3C0: return " pi ";
    case 0x2022: case 0xB7: return ", ";
    case 0xBF: case 0xA1: return "";
    // Any other character becomes a single space when it is white space and nothing otherwise, so
    // characters without a reading never reach flite.
    default: return isWhitespace(c) ? std::string_view(" ") : std::string_view();
  }
}

}  // namespace

MappedText foldForFlite(const MappedText& sentence) {
  TextRewriter out(sentence);
  const std::string_view text = sentence.text;
  std::size_t i = 0;
  while (i < text.size()) {
    // ASCII bytes are not handled one at a time: they stay pending and the next keep or finish
    // copies them as one run.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    // When the sequence is invalid, `with` stays empty, so the d.length bytes measured here are
    // dropped.
    const DecodedScalar d = decodeUTF8(text.substr(i));
    // Copies the pending ASCII run up to this character before replacing it, so the two stay in
    // order.
    out.keep(i);
    std::string_view with;
    // The scalars 0xD7 and 0xF7 lie inside the table's range but are sent to foldOther instead,
    // which reads them as " times " and " divided by ".
    if (d.valid && d.scalar >= 0xC0 && d.scalar < 0x180 && d.scalar != 0xD7 && d.scalar != 0xF7) {
      // The table starts at 0xC0, so for example a scalar of 0xE9 reads entry 0xE9 - 0xC0 = 41,
      // which is "e".
      with = latinBase[d.scalar - 0xC0];
    } else if (d.valid) {
      with = foldOther(d.scalar);
    }
    // Replaces exactly this character's bytes, so the new text stands for that source span; an
    // empty `with` drops it without a trace.
    out.replace(i + d.length, with);
    i += d.length;
  }
  // Copies the trailing ASCII run that no replace reached.
  return out.finish();
}

}  // namespace kestrune::app
