// Reads standard input line by line for the input loop.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

/// Reads lines from a file descriptor: up to and including LF, or up to end
/// of input for a last line without one. One trailing LF is removed, with a
/// CR directly before it; the bytes are repaired as UTF-8.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  /// The next line, or nothing at end of input or on a read error.
  std::optional<std::string> next();
  /// The next line as a view into the reader's own buffer, valid until the
  /// next call: no copy unless the line needs repair.
  std::optional<std::string_view> nextView();

 private:
  /// The line at [start_, end) with its repair, if it needs one; consumes
  /// the buffer up to `consumed`.
  std::string_view takeLine(std::size_t end, std::size_t consumed);
  /// Makes room for `count` more bytes after size_.
  void reserveTail(std::size_t count);

  int fd_;
  // A private mapping of its own, grown with mremap, rather than a
  // std::string or a malloc block: resize would zero every chunk before
  // read() fills it, and growing would copy the bytes into fresh pages
  // (each first touch of a page is a fault, which costs more than the copy;
  // malloc remaps only blocks it happened to map). A huge line's buffer also
  // asks for huge pages, so that it faults once per 2 MiB. Unmapped by the
  // destructor.
  char* buffer_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;     // bytes of buffer_ holding input
  std::size_t start_ = 0;    // where the next line begins in buffer_
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no LF
  bool ended_ = false;
  std::string repaired_;     // the last line handed out, when it needed repair
};

}  // namespace kestrune
