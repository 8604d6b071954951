// Reads standard input line by line for the input loop.
#pragma once

#include <optional>
#include <string>

namespace kestrune {

/// Reads lines from a file descriptor: up to and including LF, or up to end
/// of input for a last line without one. One trailing LF is removed, with a
/// CR directly before it; the bytes are repaired as UTF-8.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  /// The next line, or nothing at end of input or on a read error.
  std::optional<std::string> next();

 private:
  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;    // where the next line begins in buffer_
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no LF
  bool ended_ = false;
};

}  // namespace kestrune
