// What flite's ASCII front end can read: it drops every byte past ASCII.
#pragma once

#include "speech/MappedText.hpp"

namespace kestrune::app {

/// Folds a sentence to ASCII: Latin letters with diacritics become their
/// base letters ("Brontë" "Bronte", "ß" "ss", "Æ" "AE"), typographic quotes
/// plain ones, dashes a pause (", "), symbols words ("£" "pounds", "°"
/// "degrees"), spaces of every kind a space; what has no reading is
/// dropped. Linear in the sentence's length.
MappedText foldForFlite(const MappedText& sentence);

}  // namespace kestrune::app
