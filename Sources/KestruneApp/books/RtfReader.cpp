#include "books/RtfReader.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "books/Chapters.hpp"
#include "books/ContentsLists.hpp"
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

/// Where a group's text goes.
enum class Sink { text, hidden, note, info, title, author, style, instruction };

struct GroupState {
  Sink sink = Sink::text;
  int unicodeSkip = 1;                // \ucN: fallback characters after each \uN
  long style = 0;                     // \sN: the paragraph's style
  std::optional<long> outlineLevel;   // \outlinelevelN of the paragraph (0 is the top)
  bool contentsField = false;         // in a field whose instruction makes a table of contents
  bool innerLink = false;             // in a field that links to a bookmark of the document
};

/// What a paragraph style makes of its paragraphs.
struct StyleRole {
  int headingLevel = 0;
  bool title = false;     // the document's title
  bool contents = false;  // an entry or the heading of a table of contents
};

/// The role of a style by its name: "heading 2", "Title", "Contents 1",
/// "Contents Heading", "toc 1".
StyleRole roleOfName(std::string_view name) {
  const std::string lower = asciiLower(collapseSpaces(name));
  StyleRole role;
  if (lower.starts_with("heading ") && lower.size() == 9 && lower[8] >= '1' && lower[8] <= '9') {
    role.headingLevel = lower[8] - '0';
  }
  role.title = lower == "title";
  role.contents = lower.starts_with("contents") || lower.starts_with("toc");
  return role;
}

bool isContentsField(std::string_view instruction) {
  const std::string field = collapseSpaces(instruction);
  return field == "TOC" || field.starts_with("TOC ");
}

/// A hyperlink to a bookmark of the document: HYPERLINK \l "name", or
/// HYPERLINK "#name".
bool isInnerLinkField(std::string_view instruction) {
  const std::string field = collapseSpaces(instruction);
  return field.starts_with("HYPERLINK \\l") || field.starts_with("HYPERLINK \"#");
}

std::size_t visibleBytes(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return c != ' ' && c != '\t' && c != '\n'; }));
}

class RtfParser {
 public:
  RtfParser(std::string_view source, BookBudget& budget) : source_(source), budget_(budget) {}

  Outcome<RtfDocument> run() {
    std::vector<GroupState> stack{GroupState{}};
    const std::size_t textLimit = budget_.limits().textBytes - budget_.textUsed();
    while (pos_ < source_.size()) {
      // Output grows by a few bytes a step at most.
      if (textSize_ + paragraph_.size() + note_.size() + title_.size() + author_.size() + styleName_.size() +
              instruction_.size() + noteBytes_ >
          textLimit) {
        return budget_.refuse(budget_.textTooLong());
      }
      const char c = source_[pos_++];
      if (c == '{') {
        stack.push_back(stack.back());
        if (auto deep = budget_.checkNesting(stack.size() - 1, "the RTF document's groups"); !deep) {
          return Failure{deep.reason()};
        }
        groupStart_ = true;
        depth_ = stack.size() - 1;
        continue;
      }
      if (c == '}') {
        if (stack.size() - 1 == styleSheetDepth_) styleSheetDepth_ = 0;
        if (stack.size() > 1) {
          const GroupState closed = stack.back();
          stack.pop_back();
          closeGroup(closed, stack.back());
        }
        depth_ = stack.size() - 1;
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
    endParagraph(stack.back());
    flushNotes();
    if (auto charged = budget_.chargeText(textSize_); !charged) return Failure{charged.reason()};
    document_.title = collapseSpaces(title_);
    if (document_.title.empty()) document_.title = styledTitle_;
    if (std::string author = collapseSpaces(author_); !author.empty()) document_.author = std::move(author);
    return std::move(document_);
  }

 private:
  void closeGroup(const GroupState& closed, GroupState& parent) {
    if (closed.sink == Sink::instruction && parent.sink != Sink::instruction) {
      if (isContentsField(instruction_)) parent.contentsField = true;
      if (isInnerLinkField(instruction_)) parent.innerLink = true;
      instruction_.clear();
    }
    if (closed.sink == Sink::note && parent.sink != Sink::note) {
      if (std::string note = collapseSpaces(note_); !note.empty()) {
        noteBytes_ += note.size();
        notes_.push_back(std::move(note));
      }
      note_.clear();
    }
    if (closed.sink == Sink::style && parent.sink != Sink::style) {
      // A style's name ends with ";": "heading 1;".
      std::string name = styleName_;
      if (const auto semicolon = name.find(';'); semicolon != std::string::npos) name.resize(semicolon);
      StyleRole role = roleOfName(name);
      if (closed.outlineLevel && *closed.outlineLevel >= 0 && *closed.outlineLevel < 9) {
        role.headingLevel = static_cast<int>(*closed.outlineLevel) + 1;
      }
      styles_[closed.style] = role;
      styleName_.clear();
    }
  }

  void controlSequence(GroupState& state, bool atGroupStart) {
    if (pos_ >= source_.size()) return;
    const char c = source_[pos_];
    if (!isAsciiLetter(c)) {
      ++pos_;
      controlSymbol(state, c);
      // "{\*\footnote": the word after \* still opens the group.
      if (c == '*') groupStart_ = starPending_ = atGroupStart;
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
        // An optional destination this reader does not know, unless the
        // word after it is one it does.
        sinkBeforeStar_ = state.sink;
        state.sink = Sink::hidden;
        break;
      case '~':
        emitText(state, " ");
        break;
      case '_':
        emitText(state, "-");
        break;
      case '\n':
      case '\r':
        endParagraph(state);
        break;
      default:
        break;  // \- (optional hyphen), \| and others carry no text
    }
  }

  /// Destinations that open a group: notes, the document information and
  /// its title and author, styles in the style sheet. Returns whether
  /// `word` was one.
  bool openDestination(GroupState& state, std::string_view word, const GroupState& outer) {
    if (word == "footnote") {
      state.sink = outer.sink == Sink::text || outer.sink == Sink::note ? Sink::note : Sink::hidden;
      return true;
    }
    if (word == "info") {
      state.sink = Sink::info;
      return true;
    }
    if (word == "fldinst" && (outer.sink == Sink::text || outer.sink == Sink::note)) {
      state.sink = Sink::instruction;
      return true;
    }
    if (word == "fldrslt" && outer.contentsField) {
      state.sink = Sink::hidden;
      return true;
    }
    if ((word == "title" || word == "author") && outer.sink == Sink::info) {
      state.sink = word == "title" ? Sink::title : Sink::author;
      return true;
    }
    return false;
  }

  void controlWord(GroupState& state, std::string_view word, std::optional<long> parameter, bool atGroupStart) {
    const bool starred = std::exchange(starPending_, false);
    if (atGroupStart) {
      // The group's state began as a copy of the one around it; a "\*"
      // just before only hid it.
      GroupState outer = state;
      if (starred) outer.sink = sinkBeforeStar_;
      if (openDestination(state, word, outer)) return;
      if (word == "stylesheet") {
        state.sink = Sink::hidden;
        styleSheetDepth_ = depth_;
        return;
      }
      if (isHiddenDestination(word)) {
        state.sink = Sink::hidden;
        return;
      }
    }
    if (word == "s" && parameter) {
      state.style = *parameter;
      // A group of the style sheet is one style's definition.
      if (styleSheetDepth_ > 0 && state.sink == Sink::hidden) state.sink = Sink::style;
      return;
    }
    if (word == "pard") {
      state.style = 0;
      state.outlineLevel.reset();
      return;
    }
    if (word == "outlinelevel" && parameter) {
      state.outlineLevel = *parameter;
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
    if (word == "par" || word == "sect" || word == "page" || word == "row") {
      endParagraph(state);
    } else if (word == "line") {
      emitText(state, "\n");
    } else if (word == "tab" || word == "cell") {
      emitText(state, " ");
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

  /// The end of a paragraph of the text: it becomes a block (a heading when
  /// it or its style has an outline level), followed by the notes it cited.
  void endParagraph(const GroupState& state) {
    fallbackToSkip_ = 0;
    if (state.sink == Sink::note) {
      note_ += ' ';
      return;
    }
    if (state.sink != Sink::text) return;
    StyleRole role;
    if (const auto styled = styles_.find(state.style); styled != styles_.end()) role = styled->second;
    if (state.outlineLevel) {
      role.headingLevel =
          *state.outlineLevel >= 0 && *state.outlineLevel < 9 ? static_cast<int>(*state.outlineLevel) + 1 : 0;
    }
    if (role.title && hasText(paragraph_)) {
      if (styledTitle_.empty()) styledTitle_ = collapseSpaces(paragraph_);
    } else if (!role.contents && hasText(paragraph_)) {
      textSize_ += paragraph_.size() + 2;
      document_.innerLinkOnly.push_back(role.headingLevel == 0 && innerLinkBytes_ == visibleBytes(paragraph_));
      document_.blocks.push_back({role.headingLevel, std::move(paragraph_)});
    }
    paragraph_.clear();
    innerLinkBytes_ = 0;
    flushNotes();
  }

  void flushNotes() {
    for (std::string& note : notes_) {
      textSize_ += note.size() + 8;
      document_.innerLinkOnly.push_back(false);
      document_.blocks.push_back({0, "Note: " + std::move(note)});
    }
    notes_.clear();
    noteBytes_ = 0;
  }

  std::string* sinkText(const GroupState& state) {
    switch (state.sink) {
      case Sink::text:
        return &paragraph_;
      case Sink::note:
        return &note_;
      case Sink::title:
        return &title_;
      case Sink::author:
        return &author_;
      case Sink::style:
        return &styleName_;
      case Sink::instruction:
        return &instruction_;
      default:
        return nullptr;
    }
  }

  void emitByte(const GroupState& state, unsigned char byte) {
    if (fallbackToSkip_ > 0) {
      --fallbackToSkip_;
      return;
    }
    if (std::string* out = sinkText(state)) append(state, *out, [&] { appendUTF8(*out, windows1252(byte)); });
  }

  void emitCodepoint(const GroupState& state, char32_t codepoint) {
    if (std::string* out = sinkText(state)) append(state, *out, [&] { appendUTF8(*out, codepoint); });
  }

  void emitText(const GroupState& state, std::string_view text) {
    fallbackToSkip_ = 0;
    if (std::string* out = sinkText(state)) append(state, *out, [&] { *out += text; });
  }

  /// Runs `add` on `out`, counting what it adds to the paragraph inside a
  /// link to a bookmark.
  template <class Add>
  void append(const GroupState& state, std::string& out, Add add) {
    const std::size_t before = out.size();
    add();
    if (state.innerLink && &out == &paragraph_) {
      innerLinkBytes_ += visibleBytes(std::string_view(out).substr(before));
    }
  }

  static bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

  std::string_view source_;
  BookBudget& budget_;
  std::size_t pos_ = 0;
  bool groupStart_ = false;  // the last thing read was "{" (or "{\*")
  bool starPending_ = false;  // "{\*" was read: the next word may open a known destination
  Sink sinkBeforeStar_ = Sink::text;
  std::size_t depth_ = 0;            // groups open
  std::size_t styleSheetDepth_ = 0;  // the style sheet's group depth while it is open, else 0
  int fallbackToSkip_ = 0;   // characters after \uN that stand in for it
  RtfDocument document_;
  std::size_t textSize_ = 0;
  std::string paragraph_;
  std::string note_;
  std::vector<std::string> notes_;  // notes cited in the paragraph being read
  std::size_t noteBytes_ = 0;       // their size
  std::string title_;
  std::string author_;
  std::string styleName_;
  std::string instruction_;     // of the field being read
  std::size_t innerLinkBytes_ = 0;  // of paragraph_, visible bytes in links to bookmarks
  std::string styledTitle_;     // the first paragraph in the Title style
  std::map<long, StyleRole> styles_;  // by style number
};

}  // namespace

Outcome<RtfDocument> readRtfDocument(std::string_view source, BookBudget& budget) {
  if (!source.starts_with("{\\rtf")) return Failure{"not an RTF document"};
  return RtfParser(source, budget).run();
}

Outcome<std::string> rtfToText(std::string_view source, BookBudget& budget) {
  auto document = readRtfDocument(source, budget);
  if (!document) return Failure{document.reason()};
  std::string text;
  for (const Block& block : document->blocks) text += (text.empty() ? "" : "\n\n") + block.text;
  return text;
}

Outcome<Book> readRtf(const std::string& path, BookBudget& budget) {
  auto bytes = readBookFile(path, budget);
  if (!bytes) return Failure{bytes.reason()};
  auto document = readRtfDocument(*bytes, budget);
  if (!document) return Failure{document.reason()};
  *bytes = std::string();
  Book book;
  book.author = std::move(document->author);
  std::string fallback = document->title.empty() ? titlePageLine(document->blocks) : document->title;
  if (fallback.empty()) fallback = bookTitleFromPath(path);
  // A contents list written as links to the headings is not read.
  const std::vector<bool> contents = contentsRuns(document->blocks, document->innerLinkOnly);
  std::vector<Block> kept;
  for (std::size_t i = 0; i < document->blocks.size(); ++i) {
    if (!contents[i]) kept.push_back(std::move(document->blocks[i]));
  }
  document->blocks = std::move(kept);
  const bool headings = std::any_of(document->blocks.begin(), document->blocks.end(),
                                    [](const Block& block) { return block.headingLevel > 0; });
  if (headings) {
    for (Block& block : document->blocks) block.text = collapseSpaces(block.text);
    book.chapters = chaptersFromBlocks(document->blocks, fallback, &book.title);
  } else {
    std::string text;
    for (const Block& block : document->blocks) text += (text.empty() ? "" : "\n\n") + block.text;
    book.chapters = chaptersFromPlainText(text, fallback, &book.title);
  }
  if (!document->title.empty()) book.title = document->title;
  return book;
}

}  // namespace kestrune::app
