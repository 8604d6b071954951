#include "LineReader.hpp"

#include "Text.hpp"

#include <cerrno>
#include <unistd.h>

namespace kestrune {

namespace {
constexpr std::size_t chunkSize = 64 * 1024;
}

std::optional<std::string> LineReader::next() {
  for (;;) {
    auto lf = buffer_.find('\n', scanned_);
    if (lf != std::string::npos) {
      std::size_t end = lf;
      if (end > start_ && buffer_[end - 1] == '\r') --end;
      std::string line = repairUTF8(std::string_view(buffer_).substr(start_, end - start_));
      start_ = scanned_ = lf + 1;
      return line;
    }
    scanned_ = buffer_.size();
    if (ended_) {
      if (start_ >= buffer_.size()) return std::nullopt;
      // A last line without LF: nothing to strip.
      std::string line = repairUTF8(std::string_view(buffer_).substr(start_));
      start_ = scanned_ = buffer_.size();
      return line;
    }
    // Drop the lines already handed out, once per read, so that the cost
    // stays linear in the input however the lines fall.
    if (start_ > 0) {
      buffer_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
    }
    std::size_t used = buffer_.size();
    buffer_.resize(used + chunkSize);
    ssize_t n;
    do {
      n = ::read(fd_, buffer_.data() + used, chunkSize);
    } while (n < 0 && errno == EINTR);
    buffer_.resize(used + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n <= 0) ended_ = true;  // end of input; a read error counts the same
  }
}

}  // namespace kestrune
