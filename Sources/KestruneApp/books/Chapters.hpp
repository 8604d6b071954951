// Chapter detection: turning a book's headings and paragraphs into chapters.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "books/BookText.hpp"

namespace kestrune::app {

/// A unit of a book's text in reading order: a heading (level 1 is the
/// highest) or, with level 0, a paragraph.
struct Block {
  int headingLevel = 0;
  std::string text;
};

/// Splits `blocks` into chapters at the chapter headings: those of the
/// highest level that occurs at least twice (so a lone book title above
/// chapter headings does not swallow the book), or of the only heading level
/// there is; while there are fewer than four headings down to that level
/// (parts), the next deeper level that occurs twice. Deeper headings stay in
/// the text. A heading above the chapter level that opens the text and is
/// the only one of its level titles the text before the first chapter
/// (else `fallbackTitle` does); other headings above the chapter level start
/// chapters too. A chapter heading with no text before the next one (a part
/// title) is put in front of the next chapter's title, except at the very
/// start: there a chapter heading with no text under it that is no label
/// ("Chapter 1", "Part II") is the book's name, titling the book. A heading
/// that names a contents list ("Table of Contents") is no chapter; titles
/// are said without a paragraph number at their end ("「2」"). Without
/// headings the result is one chapter titled `fallbackTitle`. Chapters
/// without text are left out. `bookTitle`, when given, receives the title
/// heading, or `fallbackTitle`.
std::vector<Chapter> chaptersFromBlocks(const std::vector<Block>& blocks, const std::string& fallbackTitle,
                                        std::string* bookTitle = nullptr);

/// The book's name as a title page before the first heading sets it: the
/// first paragraph, when it is short, does not end as a sentence does and
/// headings follow; "" otherwise. A paragraph number after it ("「1」") is
/// no part of it.
std::string titlePageLine(const std::vector<Block>& blocks);

/// `line` without a paragraph number at its end ("Live Systems Manual 「1」").
std::string withoutParagraphNumber(std::string_view line);

/// Chapter headings of plain text (also PDF and RTF text): a paragraph's
/// first line such as "Chapter 1", "CHAPTER ONE", "Chapter 12: The Storm",
/// "Part II", "Prologue". A heading that is a bare number label takes a
/// short one-line paragraph right after it as its subtitle
/// ("CHAPTER ONE" + "The Storm" → "CHAPTER ONE: The Storm"). Numbered
/// sections in sequence ("1.  Introduction", "2.1.  Paragraphs") are
/// headings by their depth; contents lists, nroff's page numbers and running
/// heads, and Info navigation are not read (see analysePlainText). Lines
/// within a paragraph are joined with spaces.
std::vector<Block> blocksFromPlainText(std::string_view text);

/// chaptersFromBlocks(blocksFromPlainText(text), fallbackTitle), except
/// that a short first line standing alone is the book's title (given to
/// `bookTitle`) rather than a chapter.
std::vector<Chapter> chaptersFromPlainText(std::string_view text, const std::string& fallbackTitle,
                                           std::string* bookTitle = nullptr);

/// Whether one line of text reads as a chapter heading; `numberOnly` is set
/// when it is a bare label like "Chapter 4" with no title of its own.
bool isChapterHeading(std::string_view line, bool* numberOnly = nullptr);

}  // namespace kestrune::app
