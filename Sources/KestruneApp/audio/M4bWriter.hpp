// Writes a chaptered .m4b audiobook: mono 16-bit samples in, AAC (the
// native libavcodec coder) out, in an MPEG-4 file of brand "M4B ".
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Outcome.hpp"

namespace kestrune::app {

class M4bWriter {
 public:
  /// A chapter mark in samples from the start of the book: [start, end).
  struct ChapterMark {
    std::string title;
    std::int64_t start = 0;
    std::int64_t end = 0;
  };

  /// Creates (or truncates) `path` for a book titled `title` whose audio
  /// comes at `sampleRate` Hz.
  static Outcome<std::unique_ptr<M4bWriter>> open(const std::string& path, const std::string& title, int sampleRate);

  /// Frees the coder and closes the file; a file not finished is left as
  /// written for the caller to remove.
  ~M4bWriter();
  M4bWriter(const M4bWriter&) = delete;
  M4bWriter& operator=(const M4bWriter&) = delete;

  /// Ends the chapter being written (if any) here and starts the next one,
  /// titled `title` (cut to 1,000 bytes at a character boundary, as is the
  /// book's title), at the current sample.
  void beginChapter(const std::string& title);

  /// Encodes `samples` into the current chapter.
  Outcome<> write(std::span<const std::int16_t> samples);

  /// Encodes `count` samples of silence.
  Outcome<> writeSilence(std::int64_t count);

  /// Ends the last chapter, drains the coder and writes the chapter marks
  /// and the index; the file is complete when this succeeds.
  Outcome<> finish();

  /// Samples written so far.
  std::int64_t samplesWritten() const { return samplesIn_; }
  /// The chapter marks so far (the last one open until finish()).
  const std::vector<ChapterMark>& chapters() const { return chapters_; }

 private:
  struct State;
  explicit M4bWriter(std::unique_ptr<State> state);
  Outcome<> encodeFrame(bool flush);
  Outcome<> drainPackets();

  std::unique_ptr<State> state_;
  std::vector<float> pending_;  // samples not yet handed to the coder (less than one frame)
  std::int64_t samplesIn_ = 0;
  std::int64_t samplesSent_ = 0;  // samples handed to the coder: the next frame's pts
  std::vector<ChapterMark> chapters_;
  bool finished_ = false;
};

}  // namespace kestrune::app
