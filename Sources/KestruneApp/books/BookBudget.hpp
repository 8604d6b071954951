// What reading one book may cost. A book is untrusted input: a few hundred
// bytes of zip or XML can stand for gigabytes, and a few kilobytes of
// brackets for a nesting no stack survives. Every reader charges what it
// reads, parses and yields to one BookBudget while it reads, and stops with
// the budget's reason as soon as any limit is passed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "Outcome.hpp"

namespace kestrune::app {

/// The limits, far above what real books need (see the figures' comments);
/// tests make smaller ones.
struct BookLimits {
  /// Bytes read: the file of a text book (txt, md, rtf), or the members of
  /// an EPUB or DOCX as they decompress. The text of the longest novels is
  /// 3 to 4 MB; their EPUB parts with markup stay near 10 MB, a Word
  /// document of one near 40 MB.
  std::size_t dataBytes = std::size_t{128} << 20;
  /// The text a book yields (chapter titles and bodies, and the readers'
  /// text on the way): 16 times the longest novels, over a thousand hours
  /// of speech.
  std::size_t textBytes = std::size_t{64} << 20;
  /// Elements, attributes and text pieces parsed from the book's XML and
  /// HTML, all parts together: what the parsed trees cost (about 180 bytes
  /// each), whatever the markup's density. A Word document of a long novel
  /// has about 1.5 million.
  std::size_t markupNodes = std::size_t{4} << 20;
  /// How deeply anything may nest: XML and HTML elements (with entity
  /// contents), Markdown blocks and inlines, RTF groups. Real books stay
  /// below 40. It is below libxml2's own limit of 256, so that the parser
  /// never cuts a document short by itself.
  std::size_t nesting = 200;
};

class BookBudget {
 public:
  explicit BookBudget(BookLimits limits = {}) : limits_(limits) {}

  const BookLimits& limits() const { return limits_; }

  /// Counts `bytes` more read from `what` (a file or a member's name).
  Outcome<> chargeData(std::size_t bytes, std::string_view what);
  /// Counts `bytes` more of text yielded.
  Outcome<> chargeText(std::size_t bytes);
  /// Counts `count` more parsed nodes of `what`.
  Outcome<> chargeNodes(std::size_t count, std::string_view what);
  /// Fails when `depth` (1 for the outermost level) passes the nesting limit.
  Outcome<> checkNesting(std::size_t depth, std::string_view what);
  /// Records a limit passed that was found elsewhere (by a parser); returns
  /// the failure to pass on.
  Failure refuse(std::string reason);

  /// Why the book may not be read, once any limit was passed: it stays set,
  /// every charge after it fails too, and readBook reports it even where a
  /// reader would skip a part it cannot read.
  const std::optional<std::string>& overrun() const { return overrun_; }

  /// The failure reasons, also for checks made elsewhere against limits().
  std::string dataTooLarge(std::string_view what) const;
  std::string textTooLong() const;
  std::string tooManyNodes(std::string_view what) const;
  std::string nestedTooDeeply(std::string_view what) const;

  std::size_t dataUsed() const { return data_; }
  std::size_t textUsed() const { return text_; }

 private:
  BookLimits limits_;
  std::size_t data_ = 0;
  std::size_t text_ = 0;
  std::size_t nodes_ = 0;
  std::optional<std::string> overrun_;
};

/// "256 MiB", "64 KiB", "300 bytes".
std::string byteCountText(std::size_t bytes);

}  // namespace kestrune::app
