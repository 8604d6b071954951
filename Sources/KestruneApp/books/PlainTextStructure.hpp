// What the layout of a plain-text book says beyond its words: which
// paragraphs are contents lists or page furniture (nroff's "-2-" and
// running heads), and which lines are numbered section headings
// ("1.  Introduction", "2.3.  Spline Objects").
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrune::app {

/// A plain-text paragraph: a run of lines that hold text.
using TextParagraph = std::vector<std::string_view>;

struct PlainTextStructure {
  /// Per paragraph, per line: not read (a contents list, its "Table of
  /// Contents" label, a page number or running head).
  std::vector<std::vector<bool>> skip;
  /// Per paragraph: the level of the numbered section heading it is (1 for
  /// "3.", 2 for "3.1."), or 0.
  std::vector<int> sectionLevel;
};

/// Finds, in one pass over the text and one over its lines' keys:
/// - contents lists: runs of at least three entries (lines that begin with
///   a section number or label: "1.5.", "II.", "Chapter 3.", "Appendix A.",
///   with the wrapped lines of their titles), at least half of which begin
///   a line again further on (the headings they list), and a contents label
///   just before them;
/// - page furniture: a line that is only a page number in dashes ("-2-"),
///   and a one-line paragraph of words and a page number set apart by wide
///   space that comes back at least three times with other numbers;
/// - Info text's navigation: node header lines ("File: sed.info,  Node: …")
///   and menus ("* Menu:" and the entries after it in its paragraph);
/// - numbered section headings: one-line paragraphs, hardly indented, of a
///   number and a short capitalised title not ending as a sentence, whose
///   top-level numbers run 1, 2, 3… at least three times; their subsections
///   ("2.1.") count where they follow their section.
PlainTextStructure analysePlainText(const std::vector<TextParagraph>& paragraphs);

/// `text` without the overstrikes of line-printer output: a character, a
/// backspace and a character are the last one ("M\bM" bold, "_\bM"
/// underlined). A backspace with nothing before it on its line is dropped.
std::string removeOverstrikes(std::string_view text);

}  // namespace kestrune::app
