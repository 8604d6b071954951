/*
 * Cuts a byte stream into lines across calls. feed keeps an unfinished line in pending_ between
 * calls and hands each finished line to the handler. finish flushes whatever is left at the end of
 * the stream.
 */
#include "LineSplitter.hpp"

namespace kestrune {

void LineSplitter::feed(std::string_view bytes, const LineHandler& onLine) {
  while (!bytes.empty()) {
    const auto newline = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, newline);
    if (!skipping_) {
      // Compares against the room left rather than a sum, so the default cap cannot overflow, and
      // pending_ never grows past maxLine_. With a cap of 4, pending "ab" and piece "cde": 3 > 2,
      // so the line is dropped.
      if (piece.size() > maxLine_ - pending_.size()) {
        pending_.clear();
        pending_.shrink_to_fit();
        skipping_ = true;
        ++dropped_;
      } else if (newline != std::string_view::npos && pending_.empty()) {
        onLine(piece);  // the common case: a whole line in one read, no copy
      } else {
        pending_.append(piece);
        if (newline != std::string_view::npos) {
          onLine(pending_);
          pending_.clear();
        }
      }
    }
    if (newline == std::string_view::npos) return;
    // The newline ends any oversized line, so the next line is read normally.
    skipping_ = false;
    bytes.remove_prefix(newline + 1);
  }
}

void LineSplitter::finish(const LineHandler& onLine) {
  const bool rest = !skipping_ && !pending_.empty();
  skipping_ = false;
  if (!rest) return;
  // pending_ is moved out first, so the splitter is already empty when onLine runs.
  const std::string line = std::move(pending_);
  pending_.clear();
  onLine(line);
}

}  // namespace kestrune
