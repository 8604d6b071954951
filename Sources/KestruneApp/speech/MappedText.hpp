// Text made from a source text by rewriting it, with where every part of it
// came from, so that a word the engine says can be found in the source.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::app {

/// A text and, for each run of it, the bytes of the source it stands for.
struct MappedText {
  /// Text [at, next chunk's at) stands for source [sourceBegin, sourceEnd).
  /// A verbatim chunk is a copy of its source, byte for byte; any other
  /// stands for its source as a whole (an expansion, a replacement).
  struct Chunk {
    std::size_t at = 0;
    std::size_t sourceBegin = 0;
    std::size_t sourceEnd = 0;
    bool verbatim = false;
  };
  std::string text;
  std::vector<Chunk> chunks;  ///< in order of `at`; the first at 0 unless the text is empty

  /// `source` as it is.
  static MappedText identity(std::string_view source);

  /// The source byte where text byte `offset` (at most text.size()) begins:
  /// inside a replacement, the replacement's start.
  std::size_t sourceBegin(std::size_t offset) const;
  /// The source byte where text ending at `offset` ends: inside a
  /// replacement, the replacement's end.
  std::size_t sourceEnd(std::size_t offset) const;
  /// Bytes [begin, end) of the text with their map, as a text of their own.
  MappedText slice(std::size_t begin, std::size_t end) const;
};

/// Writes a new MappedText from an old one, front to back: each call
/// consumes the old text up to a point, keeping it, replacing it or
/// dropping it. Positions only move forward, so a whole rewrite is linear
/// in the two texts' sizes.
class TextRewriter {
 public:
  explicit TextRewriter(const MappedText& in) : in_(in) {}

  /// Where the old text is consumed up to.
  std::size_t position() const { return position_; }
  /// The old text from the position on.
  std::string_view rest() const { return std::string_view(in_.text).substr(position_); }
  /// The new text written so far.
  const std::string& written() const { return out_.text; }

  /// Copies the old text up to `until`.
  void keep(std::size_t until);
  /// Says the old text up to `until` as `with` (empty: drops it).
  void replace(std::size_t until, std::string_view with);
  void drop(std::size_t until) { replace(until, {}); }
  /// Adds `with` at the position, standing for no source of its own.
  void insert(std::string_view with);

  /// Keeps the rest and hands over the new text.
  MappedText finish();

 private:
  /// The chunk of the old text holding byte `offset`, searched from the last one found.
  std::size_t chunkAt(std::size_t offset);
  /// The source byte where old text byte `offset` begins; `offset` at or after the position.
  std::size_t sourceAt(std::size_t offset);
  void append(std::string_view text, std::size_t sourceBegin, std::size_t sourceEnd, bool verbatim);

  const MappedText& in_;
  MappedText out_;
  std::size_t position_ = 0;
  std::size_t chunk_ = 0;
};

}  // namespace kestrune::app
