// The first pass of the speech front end: what of a text is read at all.
// Markup and page furniture go, code listings become a short cue, a
// hard-wrapped paragraph becomes one line, and where the text breaks (a
// paragraph, a heading, an item of a list) is marked for the sentence cutter.
#pragma once

#include <string>
#include <string_view>

#include "speech/MappedText.hpp"

namespace kestrune::app {

/// Marks in the laid-out text, strongest last: the end of a list item or
/// table row, of a paragraph, of a heading. Control characters of the
/// source never reach the laid-out text, so these stand only for breaks.
inline constexpr char itemBreak = '\x1F';
inline constexpr char paragraphBreak = '\x1E';
inline constexpr char headingBreak = '\x1D';

struct LayoutOptions {
  /// English words for what replaces markup (the cue for a listing, "a
  /// link to" before a site); other languages get no words of ours.
  bool english = true;
};

/// `source` as it is to be read, mapped to it. Lines: a lone line break
/// joins two lines; a blank line ends a paragraph; lines of symbols alone
/// (rules, borders, a table's separator row) are dropped and end a
/// paragraph; a Markdown heading ("# ", or a line underlined with "=" or
/// "-") ends as a heading; list items, quotes and table rows lose their
/// marks and each ends as an item; a fenced code block is replaced by a
/// cue. Within lines: emphasis marks, code spans' backquotes and escapes
/// are dropped; a link is read as its text, an address as its site, an
/// e-mail address as name and site; citation marks ("[12]", "[Pg 12]"),
/// superscript note numbers, box drawing and runs of a symbol are
/// dropped; two or three hyphens are a dash, and a dash stands apart from
/// the words and marks around it. Linear in the source's length.
MappedText layoutSpeech(std::string_view source, const LayoutOptions& options);

/// The site an address names, as it is said: "https://www.debian.org/doc/"
/// gives "debian.org". Empty when it names none.
std::string siteOf(std::string_view address);

}  // namespace kestrune::app
