// Cuts a byte stream into lines at LF, for every stream one program reads
// from another: the window program's socket, the server's end of it, the
// renderer's error stream. A line longer than the cap is dropped whole (up to
// its newline) and counted, so that one oversized line costs memory only up
// to the cap and the stream stays in step.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

namespace kestrune {

class LineSplitter {
 public:
  using LineHandler = std::function<void(std::string_view line)>;

  explicit LineSplitter(std::size_t maxLine = std::numeric_limits<std::size_t>::max()) : maxLine_(maxLine) {}

  /// Feeds bytes; calls `onLine` with every complete line, its LF removed
  /// (nothing else is), in order. The view lives until `onLine` returns.
  void feed(std::string_view bytes, const LineHandler& onLine);
  /// At the end of the stream: the unterminated rest, if any and not
  /// oversized, as one more line; the splitter is empty afterwards.
  void finish(const LineHandler& onLine);

  /// Lines dropped for being longer than the cap.
  std::size_t dropped() const { return dropped_; }

 private:
  std::size_t maxLine_;
  std::string pending_;  ///< the start of the line not yet ended
  bool skipping_ = false;  ///< inside an oversized line: discard up to its newline
  std::size_t dropped_ = 0;
};

}  // namespace kestrune
