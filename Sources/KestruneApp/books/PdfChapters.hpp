// The chapters of a PDF's text: at the outline's destinations, or at
// headings told by their font when there is no outline.
#pragma once

#include <string_view>
#include <vector>

#include "books/Chapters.hpp"
#include "books/PdfLayout.hpp"
#include "books/PdfOutline.hpp"
#include "books/PdfParagraphs.hpp"

namespace kestrune::app {

/// Blocks split at `starts`: each start is a level-1 heading with the
/// entry's title, placed before the first line at or below its height on
/// its page. The heading lines printed there ("Chapter 3", the title) are
/// not repeated in the text. A start at contents or index lines is no
/// chapter: text after those lines goes on with the chapter before. Text
/// before the first start comes first, without a heading and without the
/// `bookTitle` printed at its top (a title page).
std::vector<Block> blocksAtStarts(const std::vector<PdfPage>& pages, const std::vector<ChapterStart>& starts,
                                  const LayoutMeasures& measures, std::string_view bookTitle);

/// Blocks of a book without an outline: paragraphs, and as headings the
/// paragraphs of at most a few short lines in a clearly larger font than
/// the body, or bold and a little larger. Larger sizes are higher levels.
/// A heading wrapped over two lines is one title, and a bare label
/// ("Chapter 3") takes the heading after it ("Chapter 3: The Storm").
std::vector<Block> blocksFromFontHeadings(const std::vector<PdfPage>& pages, const LayoutMeasures& measures);

/// In a book whose chapter headings (those of `level`) are mostly labelled
/// ("Chapter 3", "3. The Root Filesystem"), headings of that level ahead of
/// the first labelled one are front matter (a title page, a dedication):
/// they become headings one level deeper, so they stay in the text.
void demoteFrontMatter(std::vector<Block>& blocks, int level);

/// Whether a printed line is (part of) the heading titled `title`: all
/// its words are the title's, or chapter labels and numbers.
bool isHeadingOf(std::string_view line, std::string_view title);

}  // namespace kestrune::app
