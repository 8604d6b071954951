/*
 * Splits each chunk at newlines and keeps an unfinished tail in pending_ between calls; skipping_
 * carries an oversized line across chunks until its newline.
 */
#include "LineSplitter.hpp"

namespace kestrune::windows {

void LineSplitter::feed(std::string_view bytes, const std::function<void(std::string_view)>& onLine) {
  while (!bytes.empty()) {
    const auto newline = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, newline);
    if (!skipping_) {
      // Counts the bytes already held plus this piece, so a line spread over several reads is
      // capped as a whole.
      if (pending_.size() + piece.size() > maxLine_) {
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
    // A newline ends any line, kept or dropped, so skipping stops here.
    skipping_ = false;
    bytes.remove_prefix(newline + 1);
  }
}

}  // namespace kestrune::windows
