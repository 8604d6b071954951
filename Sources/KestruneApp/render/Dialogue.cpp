/*
 * Splits a paragraph into narration and dialogue runs and picks the voice that speaks the
 * dialogue. Splitter walks the text once, byte by byte, gathering characters in current_ and
 * flushing them into segments_ whenever a quote opens or closes; merge then folds wordless runs
 * into their neighbours. dialogueVoice only looks through the voice list.
 */
#include "render/Dialogue.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace kestrune::app {
namespace {

constexpr std::string_view openCurly = "\xE2\x80\x9C";
constexpr std::string_view closeCurly = "\xE2\x80\x9D";

/// Whether `text` holds something to say: an ASCII letter or digit, or a
/// non-ASCII character outside the general punctuation block (E2 80 xx).
bool hasWords(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    // Only lead bytes of multi-byte UTF-8 characters count, since continuation bytes are 0x80 to
    // 0xBF; a lead 0xE2 followed by 0x80 is taken as punctuation such as the curly quotes, and any
    // other non-ASCII character as words.
    if (c >= 0xC0) {
      if (!(c == 0xE2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80)) return true;
    }
  }
  return false;
}

class Splitter {
 public:
  std::vector<Segment> run(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
      const std::string_view rest = text.substr(i);
      // A curly quote counts only in its own role: an opening one inside a quote, or a closing one
      // outside a quote, stays plain text.
      if (rest.starts_with(openCurly) && !inQuote_) {
        open();
        current_ += openCurly;
        i += openCurly.size();
      } else if (rest.starts_with(closeCurly) && inQuote_) {
        current_ += closeCurly;
        close();
        i += closeCurly.size();
      } else if (text[i] == '"') {
        if (inQuote_) {
          current_ += '"';
          close();
        } else {
          open();
          current_ += '"';
        }
        ++i;
      } else if (text[i] == '\n' && inQuote_) {
        close();  // a paragraph ends every quotation
        current_ += '\n';
        ++i;
      } else {
        current_ += text[i++];
      }
    }
    // A quote still open at the end is flushed as dialogue; empty text gives no segments at all.
    flush(inQuote_);
    return merge();
  }

 private:
  void open() {
    flush(false);
    inQuote_ = true;
  }
  void close() {
    flush(true);
    inQuote_ = false;
  }
  void flush(bool dialogue) {
    if (!current_.empty()) segments_.push_back({dialogue, std::move(current_)});
    current_.clear();
  }

  /// Joins wordless segments to the one before (or after) them, then
  /// neighbours of the same kind.
  std::vector<Segment> merge() {
    std::vector<Segment> worded;
    std::string carry;  // wordless text before the first worded segment
    for (Segment& segment : segments_) {
      if (hasWords(segment.text)) {
        segment.text.insert(0, carry);
        carry.clear();
        worded.push_back(std::move(segment));
      } else if (!worded.empty()) {
        // Example: `He said "Hi" .` gives narration "He said ", dialogue "Hi" with its quotes, and
        // narration " ."; the last has no words, so it joins the dialogue, leaving two segments.
        worded.back().text += segment.text;
      } else {
        carry += segment.text;
      }
    }
    std::vector<Segment> merged;
    for (Segment& segment : worded) {
      if (!merged.empty() && merged.back().dialogue == segment.dialogue) {
        merged.back().text += segment.text;
      } else {
        merged.push_back(std::move(segment));
      }
    }
    // Text with no words anywhere is kept whole as one narration segment rather than dropped.
    if (merged.empty() && !carry.empty()) merged.push_back({false, carry});
    return merged;
  }

  bool inQuote_ = false;
  std::string current_;
  std::vector<Segment> segments_;
};

}  // namespace

std::vector<Segment> splitDialogue(std::string_view text) { return Splitter().run(text); }

std::string dialogueVoice(const std::vector<Voice>& voices, const std::string& narrator) {
  // Pairs that sound well together: the female US English voice and a male one.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 2> pairs = {
      {{"flite:slt", "flite:rms"}, {"flite:rms", "flite:slt"}}};
  auto has = [&](std::string_view id) {
    return std::any_of(voices.begin(), voices.end(), [&](const Voice& v) { return v.id == id; });
  };
  // A listed partner wins only when the narrator is exactly one of the pair and the partner is in
  // `voices`.
  for (const auto& [from, to] : pairs) {
    if (narrator == from && has(to)) return std::string(to);
  }
  const auto self = std::find_if(voices.begin(), voices.end(), [&](const Voice& v) { return v.id == narrator; });
  if (self == voices.end()) return narrator;
  // The first pass keeps both the provider and the language, the second keeps only the language;
  // the first match in `voices` order is returned.
  for (const bool sameEngine : {true, false}) {
    for (const Voice& voice : voices) {
      if (voice.id != narrator && voice.language == self->language &&
          (!sameEngine || voice.provider == self->provider)) {
        return voice.id;
      }
    }
  }
  return narrator;
}

}  // namespace kestrune::app
