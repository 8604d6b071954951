#include "speech/SpeechLayout.hpp"

#include "KestruneCommon/Utf8.hpp"

#include <algorithm>

namespace kestrune::app {
namespace {

constexpr std::string_view codeCue = "Code skipped.";
constexpr std::size_t longestLinkText = 500;
constexpr std::size_t longestLinkAddress = 2000;
constexpr std::size_t longestCitation = 24;

bool isBlankByte(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v'; }
bool isLineEnd(char c) { return c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiAlnum(char c) { return isDigit(c) || isAsciiLetter(c); }
/// A byte of a word: ASCII letters and digits, and every byte of a non-ASCII character.
bool isWordByte(char c) { return isAsciiAlnum(c) || static_cast<unsigned char>(c) >= 0x80; }
bool isAsciiPunct(char c) { return c > ' ' && c < 0x7F && !isAsciiAlnum(c); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[i]) != prefix[i]) return false;
  }
  return true;
}

/// The scheme and its separator an address starts with, or 0.
std::size_t addressPrefix(std::string_view text) {
  for (std::string_view scheme : {"https://", "http://", "ftp://", "www."}) {
    if (startsWithNoCase(text, scheme) && text.size() > scheme.size() && isWordByte(text[scheme.size()])) {
      return scheme.size();
    }
  }
  return 0;
}

/// Symbols a line of furniture is made of: rules, borders, leaders.
bool isFurnitureScalar(char32_t c) {
  return (c >= 0x2500 && c <= 0x259F) || (c >= 0x2010 && c <= 0x2015) || c == 0x2022 || c == 0x00B7 ||
         c == 0x2026 || c == 0x203B || c == 0x2042 || c == 0x2043 || c == 0x25CF || c == 0x25A0 || c == 0x2217;
}

/// Text that says nothing: no character that is not a symbol of furniture
/// or white space.
struct LineShape {
  std::size_t marks = 0;       // non-blank characters
  bool furniture = true;       // every one of them a symbol of furniture
  bool underline = true;       // every one of them '=' or every one '-'
  char underlineChar = 0;
  bool box = false;            // box drawing among them
};

LineShape shapeOf(std::string_view line) {
  LineShape shape;
  for (std::size_t i = 0; i < line.size();) {
    const char c = line[i];
    if (isBlankByte(c)) {
      ++i;
      continue;
    }
    ++shape.marks;
    if (static_cast<unsigned char>(c) < 0x80) {
      if (!isAsciiPunct(c)) shape.furniture = false;
      if ((c != '=' && c != '-') || (shape.underlineChar != 0 && shape.underlineChar != c)) shape.underline = false;
      shape.underlineChar = c;
      ++i;
      continue;
    }
    const DecodedScalar d = decodeUTF8(line.substr(i));
    if (!d.valid || !isFurnitureScalar(d.scalar)) shape.furniture = false;
    if (d.valid && d.scalar >= 0x2500 && d.scalar <= 0x259F) shape.box = true;
    shape.underline = false;
    i += d.length;
  }
  return shape;
}

enum class Gap { none, join, item, paragraph, heading };

char breakFor(Gap gap) {
  switch (gap) {
    case Gap::item:
      return itemBreak;
    case Gap::paragraph:
      return paragraphBreak;
    case Gap::heading:
      return headingBreak;
    default:
      return ' ';
  }
}

/// What a line is, by its start.
struct LineStart {
  enum Kind { text, heading, item, row } kind = text;
  std::size_t content = 0;  // where its words begin
  std::size_t end = 0;      // where they end
  std::size_t numberMark = std::string_view::npos;  // the '.' or ')' after an item's number
};

class Layout {
 public:
  Layout(std::string_view source, const LayoutOptions& options)
      : source_(source), in_(MappedText::identity(source)), out_(in_), options_(options) {}

  MappedText run() {
    std::size_t i = 0;
    while (i < source_.size()) {
      std::size_t end = i;
      while (end < source_.size() && !isLineEnd(source_[end])) ++end;
      std::size_t next = end;
      if (next < source_.size()) next += source_[next] == '\r' && next + 1 < source_.size() && source_[next + 1] == '\n' ? 2 : 1;
      line(i, end);
      i = next;
    }
    if (fence_) closeFence(source_.size());
    out_.drop(source_.size());
    return out_.finish();
  }

 private:
  void line(std::size_t begin, std::size_t end) {
    std::size_t indent = begin;
    while (indent < end && isBlankByte(source_[indent])) ++indent;
    const std::string_view trimmed = source_.substr(indent, end - indent);
    if (fence_) {
      if (closesFence(trimmed)) closeFence(end);
      return;
    }
    if (indent - begin < 4 && opensFence(trimmed)) {
      fence_ = true;
      fenceStart_ = begin;
      previousText_ = false;
      return;
    }
    if (trimmed.empty()) {
      wait(Gap::paragraph);
      previousText_ = false;
      return;
    }
    const LineShape shape = shapeOf(trimmed);
    if (shape.furniture && (shape.marks >= 3 || shape.box || (shape.underline && previousText_))) {
      // A setext underline turns the one line above it into a heading.
      wait(shape.underline && previousText_ && previousBlockLine_ ? Gap::heading : Gap::paragraph);
      out_.drop(end);
      previousText_ = false;
      return;
    }
    const LineStart start = classify(indent, end);
    const bool continuation =
        start.kind == LineStart::text && indent > begin && after_ == Gap::item && pending_ == Gap::item;
    if (start.kind != LineStart::text) wait(Gap::item);
    if (continuation) pending_ = Gap::join;
    const bool startsBlock = pending_ >= Gap::item || !written_;
    emitGap(begin);
    out_.drop(start.content);
    std::size_t words = start.content;
    if (start.numberMark != std::string_view::npos) {
      out_.keep(start.numberMark);
      out_.replace(start.numberMark + 1, ",");
      words = start.numberMark + 1;
    }
    inlineText(words, start.end);
    out_.drop(end);
    written_ = true;
    previousBlockLine_ = startsBlock;
    previousText_ = start.kind == LineStart::text;
    after_ = start.kind == LineStart::heading ? Gap::heading
             : start.kind == LineStart::text  ? (continuation ? Gap::item : Gap::join)
                                              : Gap::item;
    pending_ = after_;
  }

  /// The gap before the next line is at least `gap`.
  void wait(Gap gap) { pending_ = std::max(pending_, gap); }

  /// Writes the gap waiting before a line of words that starts at `lineStart`.
  void emitGap(std::size_t lineStart) {
    if (!written_) {
      out_.drop(lineStart);
    } else {
      const char mark = breakFor(std::max(pending_, Gap::join));
      out_.replace(lineStart, std::string_view(&mark, 1));
    }
    pending_ = Gap::none;
  }

  static bool opensFence(std::string_view trimmed) {
    return trimmed.starts_with("```") || trimmed.starts_with("~~~");
  }
  bool closesFence(std::string_view trimmed) const {
    std::size_t run = 0;
    while (run < trimmed.size() && trimmed[run] == fenceChar()) ++run;
    return run >= 3 && shapeOf(trimmed.substr(run)).marks == 0;
  }
  char fenceChar() const { return source_[fenceCharAt()]; }
  std::size_t fenceCharAt() const {
    std::size_t at = fenceStart_;
    while (isBlankByte(source_[at])) ++at;
    return at;
  }

  /// A listing from `fenceStart_` to `end` is said as the cue, a paragraph of its own.
  void closeFence(std::size_t end) {
    fence_ = false;
    wait(Gap::paragraph);
    if (options_.english) {
      emitGap(fenceStart_);
      out_.replace(end, codeCue);
      written_ = true;
      pending_ = Gap::paragraph;
    } else {
      out_.drop(end);
    }
    previousText_ = false;
  }

  LineStart classify(std::size_t at, std::size_t end) const {
    LineStart start{LineStart::text, at, end};
    const std::string_view s = source_.substr(at, end - at);
    // Quotes: their marks go, the rest is read as it is.
    std::size_t quote = 0;
    while (quote < s.size() && (s[quote] == '>' || (quote > 0 && isBlankByte(s[quote])))) ++quote;
    if (quote > 0 && s[0] == '>') {
      start.content = at + quote;
      return start;
    }
    std::size_t hashes = 0;
    while (hashes < s.size() && s[hashes] == '#') ++hashes;
    if (hashes >= 1 && hashes <= 6 && (hashes == s.size() || isBlankByte(s[hashes]))) {
      start.kind = LineStart::heading;
      start.content = at + hashes;
      std::size_t close = end;
      while (close > start.content && (isBlankByte(source_[close - 1]) || source_[close - 1] == '#')) --close;
      // Closing hashes only after a space.
      if (close < end && close > start.content && source_[close] == '#' && !isBlankByte(source_[close - 1])) close = end;
      start.end = std::max(close, start.content);
      return start;
    }
    if (s.size() >= 2 && (s[0] == '-' || s[0] == '*' || s[0] == '+') && isBlankByte(s[1])) {
      start.kind = LineStart::item;
      start.content = at + 2;
      return start;
    }
    for (std::string_view bullet : {"\xE2\x80\xA2", "\xE2\x97\xA6", "\xE2\x80\xA3", "\xE2\x96\xAA", "\xE2\x97\x8F"}) {
      if (s.starts_with(bullet) && s.size() > bullet.size() && isBlankByte(s[bullet.size()])) {
        start.kind = LineStart::item;
        start.content = at + bullet.size() + 1;
        return start;
      }
    }
    std::size_t digits = 0;
    while (digits < s.size() && digits <= 3 && isDigit(s[digits])) ++digits;
    if (digits >= 1 && digits <= 3 && digits + 1 < s.size() && (s[digits] == '.' || s[digits] == ')') &&
        isBlankByte(s[digits + 1])) {
      // The number is read; the mark after it is a pause.
      start.kind = LineStart::item;
      start.content = at;
      start.numberMark = at + digits;
      return start;
    }
    if (s[0] == '|') {
      start.kind = LineStart::row;
      start.content = at + 1;
      std::size_t close = end;
      while (close > start.content && (isBlankByte(source_[close - 1]) || source_[close - 1] == '|')) --close;
      start.end = close;
    }
    return start;
  }

  /// The next ']' (or ')') at or after `from` within the line, found by one
  /// forward scan per line: a search never goes back over bytes it passed.
  struct NextByte {
    char byte;
    std::size_t scanned = 0;
    std::size_t found = std::string_view::npos;
    std::size_t at(std::string_view text, std::size_t from, std::size_t end) {
      if (found != std::string_view::npos && found >= from) return found;
      std::size_t i = std::max(from, scanned);
      while (i < end && text[i] != byte) ++i;
      scanned = i + 1;
      found = i < end ? i : std::string_view::npos;
      return found;
    }
  };

  void inlineText(std::size_t from, std::size_t to) {
    NextByte close{']', from};
    NextByte paren{')', from};
    std::size_t linkClose = std::string_view::npos;  // the ']' of the link being read
    std::size_t linkResume = 0;                      // where its text goes on after the address
    std::size_t tokenEnd = from;                     // the end of the token last looked at as a whole
    std::size_t i = from;
    const std::string_view s = source_;
    while (i < to) {
      const char c = s[i];
      if (i == linkClose) {
        out_.keep(i);
        out_.drop(linkResume);
        i = linkResume;
        linkClose = std::string_view::npos;
        continue;
      }
      const bool tokenStart = i == from || isBlankByte(s[i - 1]);
      if (tokenStart && i >= tokenEnd) {
        tokenEnd = i;
        while (tokenEnd < to && !isBlankByte(s[tokenEnd])) ++tokenEnd;
        if (const std::size_t mail = emailAddress(i, tokenEnd); mail > i) {
          i = mail;
          continue;
        }
      }
      const bool boundary = i == from || !(isWordByte(s[i - 1]) || s[i - 1] == '/' || s[i - 1] == '.' || s[i - 1] == '@');
      if (boundary && addressPrefix(s.substr(i, to - i)) > 0) {
        i = address(i, to);
        continue;
      }
      if (static_cast<unsigned char>(c) >= 0x80) {
        i = nonAscii(i, to);
        continue;
      }
      switch (c) {
        case '[': {
          const std::size_t end = close.at(s, i + 1, to);
          if (end != std::string_view::npos && end - i - 1 <= longestCitation && isCitation(s.substr(i + 1, end - i - 1))) {
            out_.keep(i);
            out_.drop(end + 1);
            i = end + 1;
            continue;
          }
          if (end != std::string_view::npos && end - i <= longestLinkText && end + 1 < to && s[end + 1] == '(' &&
              linkClose == std::string_view::npos) {
            const std::size_t stop = paren.at(s, end + 2, to);
            if (stop != std::string_view::npos && stop - end <= longestLinkAddress) {
              out_.keep(i > from && s[i - 1] == '!' ? i - 1 : i);
              out_.drop(i + 1);
              linkClose = end;
              linkResume = stop + 1;
              i = i + 1;
              continue;
            }
          }
          ++i;
          continue;
        }
        case '<':
          if (i + 1 < to && addressPrefix(s.substr(i + 1, to - i - 1)) > 0) {
            out_.keep(i);
            out_.drop(i + 1);
            i = address(i + 1, to);
            if (i < to && s[i] == '>') {
              out_.drop(i + 1);
              ++i;
            }
            continue;
          }
          break;
        case '*':
        case '_':
          i = emphasis(i, from, to);
          continue;
        case '`': {
          std::size_t end = i;
          while (end < to && s[end] == '`') ++end;
          out_.keep(i);
          out_.drop(end);
          i = end;
          continue;
        }
        case '\\':
          if (i + 1 < to && isAsciiPunct(s[i + 1])) {
            out_.keep(i);
            out_.drop(i + 1);
            i += 2;
            continue;
          }
          break;
        case '|':
          out_.keep(i);
          out_.replace(i + 1, ", ");
          ++i;
          continue;
        case '\t':
          out_.keep(i);
          out_.replace(i + 1, " ");
          ++i;
          continue;
        default:
          if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            out_.keep(i);
            out_.replace(i + 1, " ");
            ++i;
            continue;
          }
          if (isAsciiPunct(c) && c != '.' && c != '!' && c != '?' && c != ',' && c != ')' && c != '(' && c != '\'' && c != '"') {
            i = symbolRun(i, to);
            continue;
          }
          if (c == '.') {
            std::size_t end = i;
            while (end < to && s[end] == '.') ++end;
            if (end - i >= 4) {  // leaders
              out_.keep(i);
              out_.replace(end, " ");
            }
            i = end;
            continue;
          }
          break;
      }
      ++i;
    }
    out_.keep(to);
  }

  /// An address at `at`: said as its site, with what ends a sentence after it kept.
  std::size_t address(std::size_t at, std::size_t to) {
    std::size_t end = at;
    while (end < to && !isBlankByte(source_[end]) && source_[end] != '<' && source_[end] != '>' &&
           source_[end] != '"' && source_[end] != ']')
      ++end;
    // A closing bracket belongs to the address only when it opened one.
    std::ptrdiff_t opened = 0;
    for (std::size_t k = at; k < end; ++k) opened += source_[k] == '(' ? 1 : source_[k] == ')' ? -1 : 0;
    while (end > at) {
      const char last = source_[end - 1];
      if (last == '.' || last == ',' || last == ';' || last == ':' || last == '!' || last == '?' || last == '\'' ||
          last == '*' || last == '_' || (last == ')' && opened < 0)) {
        if (last == ')') ++opened;
        --end;
      } else {
        break;
      }
    }
    const std::string site = siteOf(source_.substr(at, end - at));
    std::string said;
    if (options_.english) said = site.empty() ? "a link" : "a link to " + site;
    else said = site;
    out_.keep(at);
    out_.replace(end, said);
    return end;
  }

  /// An e-mail address that makes up the token [at, end) (less the
  /// punctuation around it), said as name and site; returns where reading
  /// goes on, or `at` when there is none.
  std::size_t emailAddress(std::size_t at, std::size_t end) {
    if (!options_.english) return at;
    std::size_t begin = at;
    while (begin < end && (source_[begin] == '(' || source_[begin] == '<' || source_[begin] == '"')) ++begin;
    if (startsWithNoCase(source_.substr(begin, end - begin), "mailto:")) begin += 7;
    std::size_t stop = end;
    while (stop > begin && (source_[stop - 1] == '.' || source_[stop - 1] == ',' || source_[stop - 1] == ')' ||
                            source_[stop - 1] == '>' || source_[stop - 1] == ';' || source_[stop - 1] == ':' ||
                            source_[stop - 1] == '"'))
      --stop;
    const std::string_view token = source_.substr(begin, stop - begin);
    const std::size_t atSign = token.find('@');
    if (atSign == std::string_view::npos || atSign == 0 || token.find('@', atSign + 1) != std::string_view::npos) return at;
    const std::string_view name = token.substr(0, atSign);
    const std::string_view host = token.substr(atSign + 1);
    const auto nameByte = [](char c) { return isAsciiAlnum(c) || c == '.' || c == '_' || c == '-' || c == '+'; };
    const auto hostByte = [](char c) { return isAsciiAlnum(c) || c == '.' || c == '-'; };
    if (!std::all_of(name.begin(), name.end(), nameByte) || !std::all_of(host.begin(), host.end(), hostByte) ||
        host.find('.') == std::string_view::npos || host.front() == '.' || host.back() == '.') {
      return at;
    }
    std::string said(name);
    std::replace(said.begin(), said.end(), '_', ' ');
    said += " at ";
    for (char c : host) said += lower(c);
    out_.keep(at);
    out_.drop(begin);
    out_.replace(stop, said);
    return stop;
  }

  static bool isCitation(std::string_view inside) {
    if (inside.empty()) return false;
    std::string_view rest = inside;
    for (std::string_view page : {"Pg ", "pg ", "Pg", "Page ", "page ", "p. ", "p."}) {
      if (rest.starts_with(page)) {
        rest.remove_prefix(page.size());
        return !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) {
          return isDigit(c) || c == 'i' || c == 'v' || c == 'x' || c == 'l' || c == 'c';
        });
      }
    }
    bool digit = false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      const char c = rest[i];
      if (isDigit(c)) {
        digit = true;
      } else if (c != ',' && c != ' ' && c != '-') {
        if (rest.substr(i).starts_with("\xE2\x80\x93")) {  // an en dash
          i += 2;
          continue;
        }
        return false;
      }
    }
    return digit;
  }

  /// A run of '*' or '_' at `at`: emphasis marks and blanks are dropped;
  /// an underscore inside a word is a space, a star between numbers "times".
  std::size_t emphasis(std::size_t at, std::size_t from, std::size_t to) {
    const std::string_view s = source_;
    std::size_t end = at;
    while (end < to && s[end] == s[at]) ++end;
    const char before = at > from ? s[at - 1] : ' ';
    const char after = end < to ? s[end] : ' ';
    out_.keep(at);
    if (end - at == 1 && isWordByte(before) && isWordByte(after)) {
      if (s[at] == '_') {
        out_.replace(end, " ");
      } else if (isDigit(before) && isDigit(after)) {
        out_.replace(end, options_.english ? " times " : " ");
      } else {
        out_.drop(end);
      }
    } else if (end - at == 1 && s[at] == '*' && isBlankByte(before) && isBlankByte(after)) {
      out_.replace(end, options_.english && at >= 2 && isDigit(s[at - 2]) && end + 1 < to && isDigit(s[end + 1])
                            ? "times"
                            : "");
    } else {
      out_.drop(end);
    }
    return end;
  }

  /// Other ASCII symbols: two or three hyphens make a dash; a run of three
  /// or more of one symbol is furniture; a single one is left to the
  /// language's rules.
  std::size_t symbolRun(std::size_t at, std::size_t to) {
    const std::string_view s = source_;
    std::size_t end = at;
    while (end < to && s[end] == s[at]) ++end;
    const std::size_t run = end - at;
    if (s[at] == '-' && (run == 2 || run == 3)) {
      out_.keep(at);
      out_.replace(end, " \xE2\x80\x94 ");
    } else if (run >= 3) {
      out_.keep(at);
      out_.replace(end, " ");
    } else if (s[at] == '~' && run == 2) {
      out_.keep(at);
      out_.drop(end);
    }
    return end;
  }

  /// A character past ASCII: white space becomes a space; box drawing and
  /// invisible marks go, and superscript digits, which stand for notes.
  std::size_t nonAscii(std::size_t at, std::size_t to) {
    const DecodedScalar d = decodeUTF8(source_.substr(at, to - at));
    const std::size_t end = at + d.length;
    if (!d.valid) {
      out_.keep(at);
      out_.replace(end, " ");
      return end;
    }
    const char32_t c = d.scalar;
    const bool superscriptDigit = c == 0xB9 || c == 0x2070 || (c >= 0x2074 && c <= 0x2079);
    const bool invisible = c == 0xAD || c == 0xFEFF || (c >= 0x200B && c <= 0x200D) || c == 0x2060;
    if (c == 0x2014 || c == 0x2015) {
      // A dash is a pause; glued to a full stop or "!", engines name the mark.
      out_.keep(at);
      out_.replace(end, " \xE2\x80\x94 ");
    } else if (superscriptDigit || invisible) {
      out_.keep(at);
      out_.drop(end);
    } else if ((c >= 0x2500 && c <= 0x259F) || (isWhitespace(c) && c != ' ') || (c >= 0x80 && c < 0xA0)) {
      out_.keep(at);
      out_.replace(end, " ");
    }
    return end;
  }

  std::string_view source_;
  MappedText in_;
  TextRewriter out_;
  LayoutOptions options_;
  Gap pending_ = Gap::none;   // the gap waiting before the next line of words
  Gap after_ = Gap::none;     // the least gap after the last line of words
  bool written_ = false;      // words written so far
  bool previousText_ = false; // the last line was plain words
  bool previousBlockLine_ = false;  // ... and began its block
  bool fence_ = false;
  std::size_t fenceStart_ = 0;
};

}  // namespace

std::string siteOf(std::string_view address) {
  std::size_t at = addressPrefix(address);
  if (at == 0) {
    const std::size_t scheme = address.find("://");
    at = scheme == std::string_view::npos ? 0 : scheme + 3;
  }
  std::string_view host = address.substr(at);
  host = host.substr(0, std::min(host.find_first_of("/?#"), host.size()));
  if (const std::size_t user = host.rfind('@'); user != std::string_view::npos) host.remove_prefix(user + 1);
  if (const std::size_t port = host.find(':'); port != std::string_view::npos) host = host.substr(0, port);
  if (startsWithNoCase(host, "www.")) host.remove_prefix(4);
  std::string site;
  for (char c : host) {
    if (!isAsciiAlnum(c) && c != '.' && c != '-') return {};
    site += lower(c);
  }
  while (!site.empty() && site.back() == '.') site.pop_back();
  return site;
}

MappedText layoutSpeech(std::string_view source, const LayoutOptions& options) {
  return Layout(source, options).run();
}

}  // namespace kestrune::app
