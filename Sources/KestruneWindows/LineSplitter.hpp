// Cuts a byte stream into lines of at most a set length. A longer line is
// dropped whole (up to its newline) and counted, so that one oversized
// message costs memory only up to the cap and the stream stays in step.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace kestrune::windows {

class LineSplitter {
 public:
  explicit LineSplitter(std::size_t maxLine) : maxLine_(maxLine) {}

  /// Feeds bytes; calls `onLine` with every complete line, newline removed.
  void feed(std::string_view bytes, const std::function<void(std::string_view)>& onLine);

  /// Lines dropped for being longer than the cap.
  std::size_t dropped() const { return dropped_; }

 private:
  std::size_t maxLine_;
  std::string pending_;  ///< the start of the line not yet ended
  bool skipping_ = false;  ///< inside an oversized line: discard up to its newline
  std::size_t dropped_ = 0;
};

}  // namespace kestrune::windows
