#include "books/RtfReader.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <vector>

#include "books/Chapters.hpp"
#include "books/TextCleanup.hpp"

namespace kestrune::app {
namespace {

/// Destinations whose content is not part of the document's text.
bool isHiddenDestination(std::string_view word) {
  static constexpr std::array<std::string_view, 36> hidden = {"fonttbl",    "colortbl",
                                                              "stylesheet", "info",
                                                              "pict",       "header",
                                                              "headerl",    "headerr",
                                                              "headerf",    "footer",
                                                              "footerl",    "footerr",
                                                              "footerf",    "footnote",
                                                              "object",     "fldinst",
                                                              "themedata",  "colorschememapping",
                                                              "datastore",  "latentstyles",
                                                              "listtable",  "listoverridetable",
                                                              "rsidtbl",    "generator",
                                                              "xmlnstbl",   "mmathPr",
                                                              "pgdsctbl",   "revtbl",
                                                              "filetbl",    "bkmkstart",
                                                              "bkmkend",    "nonshppict",
                                                              "shppict",    "userprops",
                                                              "listtext",   "pntext"};
  return std::find(hidden.begin(), hidden.end(), word) != hidden.end();
}

struct GroupState {
  bool hidden = false;
  int unicodeSkip = 1;  // \ucN: fallback characters after each \uN
};

class RtfParser {
 public:
  RtfParser(std::string_view source, BookBudget& budget) : source_(source), budget_(budget) {}

  Outcome<std::string> run() {
    std::vector<GroupState> stack{GroupState{}};
    const std::size_t textLimit = budget_.limits().textBytes - budget_.textUsed();
    while (pos_ < source_.size()) {
      // Output grows by a few bytes a step at most.
      if (out_.size() > textLimit) return budget_.refuse(budget_.textTooLong());
      const char c = source_[pos_++];
      if (c == '{') {
        stack.push_back(stack.back());
        if (auto deep = budget_.checkNesting(stack.size() - 1, "the RTF document's groups"); !deep) {
          return Failure{deep.reason()};
        }
        groupStart_ = true;
        continue;
      }
      if (c == '}') {
        if (stack.size() > 1) stack.pop_back();
        groupStart_ = false;
        continue;
      }
      const bool atGroupStart = groupStart_;
      groupStart_ = false;
      if (c == '\\') {
        controlSequence(stack.back(), atGroupStart);
      } else if (c != '\r' && c != '\n') {
        emitByte(stack.back(), static_cast<unsigned char>(c));
      }
    }
    if (auto charged = budget_.chargeText(out_.size()); !charged) return Failure{charged.reason()};
    return std::move(out_);
  }

 private:
  void controlSequence(GroupState& state, bool atGroupStart) {
    if (pos_ >= source_.size()) return;
    const char c = source_[pos_];
    if (!isAsciiLetter(c)) {
      ++pos_;
      controlSymbol(state, c);
      return;
    }
    const std::size_t start = pos_;
    while (pos_ < source_.size() && isAsciiLetter(source_[pos_])) ++pos_;
    const std::string_view word = source_.substr(start, pos_ - start);
    std::optional<long> parameter;
    const std::size_t numberStart = pos_;
    if (pos_ < source_.size() && source_[pos_] == '-') ++pos_;
    while (pos_ < source_.size() && source_[pos_] >= '0' && source_[pos_] <= '9') ++pos_;
    if (pos_ > numberStart && source_[pos_ - 1] != '-') {
      parameter = std::strtol(std::string(source_.substr(numberStart, pos_ - numberStart)).c_str(), nullptr, 10);
    } else {
      pos_ = numberStart;
    }
    if (pos_ < source_.size() && source_[pos_] == ' ') ++pos_;
    controlWord(state, word, parameter, atGroupStart);
  }

  void controlSymbol(GroupState& state, char c) {
    switch (c) {
      case '\\':
      case '{':
      case '}':
        emitByte(state, static_cast<unsigned char>(c));
        break;
      case '\'':
        if (pos_ + 2 <= source_.size()) {
          const std::string hex(source_.substr(pos_, 2));
          pos_ += 2;
          char* end = nullptr;
          const long value = std::strtol(hex.c_str(), &end, 16);
          if (end == hex.c_str() + 2) emitByte(state, static_cast<unsigned char>(value));
        }
        break;
      case '*':
        state.hidden = true;  // an optional destination this reader does not know
        break;
      case '~':
        emitText(state, " ");
        break;
      case '_':
        emitText(state, "-");
        break;
      case '\n':
      case '\r':
        emitText(state, "\n\n");
        break;
      default:
        break;  // \- (optional hyphen), \| and others carry no text
    }
  }

  void controlWord(GroupState& state, std::string_view word, std::optional<long> parameter, bool atGroupStart) {
    if (atGroupStart && isHiddenDestination(word)) {
      state.hidden = true;
      return;
    }
    if (word == "u" && parameter) {
      long value = *parameter;
      if (value < 0) value += 65536;
      emitCodepoint(state, static_cast<char32_t>(value));
      fallbackToSkip_ = state.unicodeSkip;
      return;
    }
    if (word == "uc" && parameter) {
      state.unicodeSkip = static_cast<int>(std::max(0L, *parameter));
      return;
    }
    if (word == "par" || word == "sect" || word == "page") {
      emitText(state, "\n\n");
    } else if (word == "line") {
      emitText(state, "\n");
    } else if (word == "tab" || word == "cell") {
      emitText(state, " ");
    } else if (word == "row") {
      emitText(state, "\n\n");
    } else if (word == "emdash") {
      emitText(state, "\xE2\x80\x94");
    } else if (word == "endash") {
      emitText(state, "\xE2\x80\x93");
    } else if (word == "lquote") {
      emitText(state, "\xE2\x80\x98");
    } else if (word == "rquote") {
      emitText(state, "\xE2\x80\x99");
    } else if (word == "ldblquote") {
      emitText(state, "\xE2\x80\x9C");
    } else if (word == "rdblquote") {
      emitText(state, "\xE2\x80\x9D");
    } else if (word == "bullet") {
      emitText(state, "\xE2\x80\xA2");
    }
  }

  void emitByte(const GroupState& state, unsigned char byte) {
    if (fallbackToSkip_ > 0) {
      --fallbackToSkip_;
      return;
    }
    if (!state.hidden) appendUTF8(out_, windows1252(byte));
  }

  void emitCodepoint(const GroupState& state, char32_t codepoint) {
    if (!state.hidden) appendUTF8(out_, codepoint);
  }

  void emitText(const GroupState& state, std::string_view text) {
    fallbackToSkip_ = 0;
    if (!state.hidden) out_ += text;
  }

  static bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

  std::string_view source_;
  BookBudget& budget_;
  std::size_t pos_ = 0;
  bool groupStart_ = false;  // the last thing read was "{"
  int fallbackToSkip_ = 0;   // characters after \uN that stand in for it
  std::string out_;
};

}  // namespace

Outcome<std::string> rtfToText(std::string_view source, BookBudget& budget) {
  if (!source.starts_with("{\\rtf")) return Failure{"not an RTF document"};
  return RtfParser(source, budget).run();
}

Outcome<Book> readRtf(const std::string& path, BookBudget& budget) {
  auto bytes = readBookFile(path, budget);
  if (!bytes) return Failure{bytes.reason()};
  auto text = rtfToText(*bytes, budget);
  if (!text) return Failure{text.reason()};
  *bytes = std::string();
  Book book;
  book.chapters = chaptersFromPlainText(*text, bookTitleFromPath(path), &book.title);
  return book;
}

}  // namespace kestrune::app
