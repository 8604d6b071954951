// English normalisation: what an English voice is given in place of
// abbreviations, numbers in their many forms and symbols.
#pragma once

#include <string>

#include "speech/MappedText.hpp"

namespace kestrune::app {

struct EnglishOptions {
  bool heading = false;  ///< the sentence is (part of) a heading: a numeral opening it is a number
  bool dayFirst = false; ///< numeric dates put the day first (British English)
};

/// One sentence for an English voice: abbreviations from a table ("Mr." is
/// "Mister", "p. 12" "page 12", "e.g." "for example"); Roman numerals where
/// they are numbers (after Chapter, Part, Book, Volume, Act, Scene ..., as
/// a heading's first word, after a monarch's name: "Henry VIII" is "Henry
/// the 8th") and nowhere else; years as they are said; numeric and ISO
/// dates; ranges; currency; percentages; temperatures; version numbers;
/// telephone-like digit groups one digit at a time; ± × → § © and their
/// kin as words. Linear in the sentence's length.
MappedText normaliseEnglish(const MappedText& sentence, const EnglishOptions& options);

/// A year as it is said: 1811 "eighteen eleven", 1900 "nineteen hundred",
/// 2005 "two thousand five", 2024 "twenty twenty-four".
std::string yearWords(int year);

}  // namespace kestrune::app
