// Writes a chaptered .m4b audiobook: AAC packets in, placed one after
// another on the book's sample clock, in an MPEG-4 file of brand "M4B ".
// The packets may come from several encoders (see AacEncoder).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Outcome.hpp"
#include "audio/AacEncoder.hpp"

namespace kestrune::app {

class M4bWriter {
 public:
  /// A chapter mark in samples from the start of the book: [start, end).
  struct ChapterMark {
    std::string title;
    std::int64_t start = 0;
    std::int64_t end = 0;
  };

  /// What the file says about its book besides the audio.
  struct Tags {
    std::string title;
    std::string author;     // written as artist and album artist; none when empty
    std::string coverType;  // "image/jpeg" or "image/png"
    std::string cover;      // the cover picture's bytes; none when empty
  };

  /// Creates (or truncates) `path` for a book described by `tags` (genre
  /// "Audiobook") whose audio comes as packets of `stream`. A cover of
  /// another type, or whose size its bytes do not tell, is left out.
  static Outcome<std::unique_ptr<M4bWriter>> open(const std::string& path, const Tags& tags, const AacStream& stream);
  /// open(path, {title}, stream).
  static Outcome<std::unique_ptr<M4bWriter>> open(const std::string& path, const std::string& title,
                                                 const AacStream& stream) {
    return open(path, Tags{title, {}, {}, {}}, stream);
  }

  /// Closes the file; a file not finished is left as written for the
  /// caller to remove.
  ~M4bWriter();
  M4bWriter(const M4bWriter&) = delete;
  M4bWriter& operator=(const M4bWriter&) = delete;

  /// Ends the chapter being written (if any) at `start` and starts the next
  /// one there, titled `title` (cut to 1,000 bytes at a character boundary,
  /// as is the book's title). `start` is a sample of the book, not before
  /// the previous chapter's start.
  void beginChapter(const std::string& title, std::int64_t start);

  /// Places `packet` right after the last one. The first packet of a book
  /// is an encoder's first: its priming samples come before the book's
  /// first sample, and the file's edit list skips them.
  Outcome<> write(const AacPacket& packet);

  /// Ends the last chapter and writes the chapter marks and the index; the
  /// file is complete when this succeeds.
  Outcome<> finish();

  /// Samples of the book placed so far.
  std::int64_t samplesWritten() const { return std::max<std::int64_t>(next_, 0); }
  /// The chapter marks so far (the last one open until finish()).
  const std::vector<ChapterMark>& chapters() const { return chapters_; }

 private:
  struct State;
  M4bWriter(std::unique_ptr<State> state, std::int64_t priming);

  std::unique_ptr<State> state_;
  std::int64_t next_;  // where the next packet goes on the book's clock (the first, priming one, before 0)
  std::vector<ChapterMark> chapters_;
  bool finished_ = false;
};

}  // namespace kestrune::app
