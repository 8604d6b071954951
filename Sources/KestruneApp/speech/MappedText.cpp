/*
 * Maps offsets of a rewritten text back to source bytes, and builds such texts. A MappedText's
 * chunks are sorted by `at`, and chunkIndex binary-searches them. sourceBegin and sourceEnd
 * translate an offset inside a verbatim chunk byte for byte, and widen an offset inside a
 * replacement to the replacement's whole span. slice cuts out a range and rebases its chunks.
 * TextRewriter walks its input once, front to back; keep, replace and insert all go through
 * append, which merges adjacent verbatim copies so the chunk list stays short.
 */
#include "speech/MappedText.hpp"

#include <algorithm>

namespace kestrune::app {
namespace {

/// The last chunk that begins at or before `offset`.
std::size_t chunkIndex(const std::vector<MappedText::Chunk>& chunks, std::size_t offset) {
  // upper_bound finds the first chunk that starts after `offset`; the chunk before it holds the
  // offset. An offset before every chunk falls back to chunk 0.
  const auto after = std::upper_bound(chunks.begin(), chunks.end(), offset,
                                      [](std::size_t at, const MappedText::Chunk& c) { return at < c.at; });
  return after == chunks.begin() ? 0 : static_cast<std::size_t>(after - chunks.begin()) - 1;
}

}  // namespace

MappedText MappedText::identity(std::string_view source) {
  MappedText mapped;
  mapped.text = source;
  if (!source.empty()) mapped.chunks.push_back({0, 0, source.size(), true});
  return mapped;
}

std::size_t MappedText::sourceBegin(std::size_t offset) const {
  if (chunks.empty()) return 0;
  const Chunk& c = chunks[chunkIndex(chunks, offset)];
  // Inside a replacement, the text's very end maps to the replacement's end instead of its start,
  // so an empty range at the end lands after it.
  if (!c.verbatim) return offset == text.size() && offset > c.at ? c.sourceEnd : c.sourceBegin;
  // For example, a verbatim chunk at 10 standing for source 50..60 maps offset 13 to 53; the min
  // clamps offsets past the chunk's own length to its end.
  return std::min(c.sourceBegin + (offset - c.at), c.sourceEnd);
}

std::size_t MappedText::sourceEnd(std::size_t offset) const {
  if (chunks.empty()) return 0;
  // Offset 0 ends nothing, so it maps to where the first chunk's source starts.
  if (offset == 0) return chunks.front().sourceBegin;
  // An end belongs to the chunk of the byte just before it, hence the lookup at offset - 1.
  const Chunk& c = chunks[chunkIndex(chunks, offset - 1)];
  if (!c.verbatim) return c.sourceEnd;
  return std::min(c.sourceBegin + (offset - c.at), c.sourceEnd);
}

MappedText MappedText::slice(std::size_t begin, std::size_t end) const {
  MappedText out;
  end = std::min(end, text.size());
  if (begin >= end) return out;
  out.text = text.substr(begin, end - begin);
  // Starts at the chunk that holds `begin` and stops at the first chunk that begins at or after
  // `end`.
  for (std::size_t i = chunkIndex(chunks, begin); i < chunks.size() && chunks[i].at < end; ++i) {
    Chunk c = chunks[i];
    if (c.at < begin) {
      // A verbatim chunk cut at its front moves its source start forward by the bytes skipped; a
      // replacement keeps its whole source span.
      if (c.verbatim) c.sourceBegin = std::min(c.sourceBegin + (begin - c.at), c.sourceEnd);
      c.at = begin;
    }
    c.at -= begin;
    out.chunks.push_back(c);
  }
  return out;
}

std::size_t TextRewriter::chunkAt(std::size_t offset) {
  while (chunk_ + 1 < in_.chunks.size() && in_.chunks[chunk_ + 1].at <= offset) ++chunk_;
  return chunk_;
}

void TextRewriter::append(std::string_view text, std::size_t sourceBegin, std::size_t sourceEnd, bool verbatim) {
  // Empty text adds no chunk, so a drop leaves nothing in the map.
  if (text.empty()) return;
  if (!out_.chunks.empty()) {
    MappedText::Chunk& last = out_.chunks.back();
    // A copy that continues the last one, in both texts, extends it.
    if (verbatim && last.verbatim && last.sourceEnd == sourceBegin &&
        last.sourceBegin + (out_.text.size() - last.at) == sourceBegin) {
      last.sourceEnd = sourceEnd;
      out_.text += text;
      return;
    }
  }
  // Otherwise a new chunk starts at the current end of the new text.
  out_.chunks.push_back({out_.text.size(), sourceBegin, sourceEnd, verbatim});
  out_.text += text;
}

void TextRewriter::keep(std::size_t until) {
  until = std::min(until, in_.text.size());
  while (position_ < until) {
    const std::size_t i = chunkAt(position_);
    const MappedText::Chunk& c = in_.chunks[i];
    // Each piece is clipped to its input chunk, so one append never spans two source mappings.
    const std::size_t chunkEnd = i + 1 < in_.chunks.size() ? in_.chunks[i + 1].at : in_.text.size();
    const std::size_t end = std::min(until, chunkEnd);
    const std::string_view piece = std::string_view(in_.text).substr(position_, end - position_);
    if (c.verbatim) {
      // The offset inside the chunk carries over byte for byte to the source.
      const std::size_t begin = c.sourceBegin + (position_ - c.at);
      append(piece, begin, begin + piece.size(), true);
    } else {
      append(piece, c.sourceBegin, c.sourceEnd, false);
    }
    position_ = end;
  }
}

void TextRewriter::replace(std::size_t until, std::string_view with) {
  // Clamped so that `until` is never behind the position and never past the end of the text.
  until = std::min(std::max(until, position_), in_.text.size());
  if (until > position_ && !in_.chunks.empty()) {
    const std::size_t begin = sourceAt(position_);
    const MappedText::Chunk& last = in_.chunks[chunkAt(until - 1)];
    // The end is taken from the chunk holding the last consumed byte. For example, replacing up to
    // 5 inside a verbatim chunk at 0 that stands for source 100..120 ends at 105.
    const std::size_t end = last.verbatim ? std::min(last.sourceBegin + (until - last.at), last.sourceEnd) : last.sourceEnd;
    // The replacement stands for the whole consumed span; the max keeps that span from being
    // inverted.
    append(with, begin, std::max(begin, end), false);
  } else {
    // When nothing is consumed, or there is no map, `with` is added as a zero-width insertion at
    // the current source point.
    insert(with);
  }
  position_ = until;
}

std::size_t TextRewriter::sourceAt(std::size_t offset) {
  if (in_.chunks.empty()) return 0;
  // An offset at or past the end maps to where the whole text's source ends.
  if (offset >= in_.text.size()) return in_.sourceEnd(in_.text.size());
  const MappedText::Chunk& c = in_.chunks[chunkAt(offset)];
  return c.verbatim ? std::min(c.sourceBegin + (offset - c.at), c.sourceEnd) : c.sourceBegin;
}

void TextRewriter::insert(std::string_view with) {
  const std::size_t at = sourceAt(position_);
  append(with, at, at, false);
}

MappedText TextRewriter::finish() {
  // Copies whatever remains before moving the output out; since the output is moved, finish is
  // meant to be called once.
  keep(in_.text.size());
  return std::move(out_);
}

}  // namespace kestrune::app
