// Unicode text helpers. The UTF-8 decoding is done here by hand (it runs on
// every input line); everything that needs Unicode data goes through ICU.
#include "Text.hpp"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

namespace kestrune {
namespace {

/// Length of the run of ASCII bytes at the start of `text`, eight bytes at a
/// time: input lines and tool texts are mostly ASCII.
std::size_t asciiPrefix(std::string_view text) {
  constexpr std::uint64_t highBits = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    if ((word & highBits) != 0) break;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

bool isASCII(std::string_view text) { return asciiPrefix(text) == text.size(); }

struct Decoded {
  char32_t scalar;    // meaningful only when valid
  std::size_t length; // bytes consumed: the scalar, or one maximal invalid subpart
  bool valid;
};

/// Decodes one scalar at the start of `bytes` (not empty). An invalid sequence
/// consumes exactly its maximal subpart: the longest prefix that could still
/// begin a well-formed sequence, or one byte when not even the first fits.
Decoded decodeOne(std::string_view bytes) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};

  std::size_t need;              // continuation bytes after the lead
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  char32_t scalar;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    scalar = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    scalar = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;       // overlong
    if (lead == 0xED) high = 0x9F;      // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    scalar = lead & 0x07;
    if (lead == 0xF0) low = 0x90;       // overlong
    if (lead == 0xF4) high = 0x8F;      // above U+10FFFF
  } else {
    return {0, 1, false};
  }

  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= bytes.size()) return {0, i, false};
    const unsigned char c = byte(i);
    const unsigned char lo = i == 1 ? low : 0x80;
    const unsigned char hi = i == 1 ? high : 0xBF;
    if (c < lo || c > hi) return {0, i, false};
    scalar = (scalar << 6) | (c & 0x3F);
  }
  return {scalar, need + 1, true};
}

bool isTrimmable(char32_t c) {
  if (c < 0x80) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  return c == 0x85 || (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_Z_MASK) != 0;
}

icu::UnicodeString toUnicode(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUTF8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::size_t scalarCount(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    text.remove_prefix(decodeOne(text).length);
    ++count;
  }
  return count;
}

/// True for a scalar that always has a cluster boundary on both sides when
/// its neighbour is one too: grapheme cluster break class Other (or an ASCII
/// control, CR or LF, which break on both sides) and not an emoji base.
bool isPlainScalar(char32_t c) {
  if (c < 0x80) return true;
  const auto scalar = static_cast<UChar32>(c);
  return u_getIntPropertyValue(scalar, UCHAR_GRAPHEME_CLUSTER_BREAK) == U_GCB_OTHER &&
         !u_hasBinaryProperty(scalar, UCHAR_EXTENDED_PICTOGRAPHIC);
}

/// Counts extended grapheme clusters with one ICU character iterator,
/// created on first use and reused for every piece of one text.
class GraphemeCounter {
 public:
  GraphemeCounter() = default;
  GraphemeCounter(const GraphemeCounter&) = delete;
  GraphemeCounter& operator=(const GraphemeCounter&) = delete;
  ~GraphemeCounter() { utext_close(&utext_); }

  /// Nothing when ICU cannot provide the iterator (its data is missing).
  std::optional<std::size_t> count(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    if (!breaks_) {
      breaks_.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
      if (U_FAILURE(status)) breaks_.reset();
      if (!breaks_) return std::nullopt;
    }
    // Reopening resets the same UText; the iterator keeps a shallow clone.
    utext_openUTF8(&utext_, text.data(), static_cast<int64_t>(text.size()), &status);
    breaks_->setText(&utext_, status);
    if (U_FAILURE(status)) return std::nullopt;
    std::size_t n = 0;
    breaks_->first();
    while (breaks_->next() != icu::BreakIterator::DONE) ++n;
    return n;
  }

 private:
  std::unique_ptr<icu::BreakIterator> breaks_;
  UText utext_ = UTEXT_INITIALIZER;
};

/// Canonical caseless form: NFD, full default case folding, NFD again (the
/// second pass orders the marks that folding can produce, e.g. from U+0345).
icu::UnicodeString caselessForm(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) return toUnicode(text).foldCase(U_FOLD_CASE_DEFAULT);
  icu::UnicodeString folded = nfd->normalize(toUnicode(text), status).foldCase(U_FOLD_CASE_DEFAULT);
  return nfd->normalize(folded, status);
}

void appendHexByte(std::string& out, unsigned value) {
  static constexpr char digits[] = "0123456789ABCDEF";
  out += "\\u{";
  out += digits[(value >> 4) & 0xF];
  out += digits[value & 0xF];
  out += '}';
}

}  // namespace

std::string repairUTF8(std::string_view bytes) {
  if (isValidUTF8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  while (!bytes.empty()) {
    const Decoded d = decodeOne(bytes);
    if (d.valid) {
      out.append(bytes.substr(0, d.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    bytes.remove_prefix(d.length);
  }
  return out;
}

bool isValidUTF8(std::string_view bytes) {
  std::size_t i = 0;
  for (;;) {
    i += asciiPrefix(bytes.substr(i));
    if (i >= bytes.size()) return true;
    const Decoded d = decodeOne(bytes.substr(i));
    if (!d.valid) return false;
    i += d.length;
  }
}

std::string trimWhitespace(std::string_view text) { return std::string(trimWhitespaceView(text)); }

std::string_view trimWhitespaceView(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Decoded d = decodeOne(text.substr(begin));
    if (!d.valid || !isTrimmable(d.scalar)) break;
    begin += d.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const unsigned char last = static_cast<unsigned char>(text[end - 1]);
    if (last < 0x80) {
      if (!isTrimmable(last)) break;
      --end;
      continue;
    }
    // Step back to the lead byte of the last scalar (at most three continuation bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const Decoded d = decodeOne(text.substr(start, end - start));
    if (!d.valid || start + d.length != end || !isTrimmable(d.scalar)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string trimSpacesAndTabs(std::string_view text) {
  const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t begin = 0, end = text.size();
  while (begin < end && isBlank(text[begin])) ++begin;
  while (end > begin && isBlank(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

std::size_t characterCount(std::string_view text) {
  if (!isValidUTF8(text)) {
    // ICU reads each invalid sequence as U+FFFD; let it count the whole text.
    if (auto n = GraphemeCounter().count(text)) return *n;
    return scalarCount(text);  // ICU data missing; scalars are the next best count
  }
  // A position between two plain scalars is always a cluster boundary, and
  // no rule looks back across it, so the text splits there into pieces that
  // count independently. Only pieces holding a scalar that can join its
  // neighbours (marks, joiners, emoji, Hangul, ...) need ICU; a plain piece
  // is one scalar, or CR LF.
  GraphemeCounter counter;
  std::size_t count = 0;
  std::size_t pieceStart = 0;
  bool pieceNeedsICU = false;
  bool previousPlain = false;
  bool previousCR = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    bool plain = true;
    if (lead >= 0x80) {
      const Decoded d = decodeOne(text.substr(i));
      length = d.length;
      plain = isPlainScalar(d.scalar);
    }
    if (i > 0 && previousPlain && plain && !(previousCR && lead == '\n')) {
      if (!pieceNeedsICU) {
        ++count;
      } else if (auto n = counter.count(text.substr(pieceStart, i - pieceStart))) {
        count += *n;
      } else {
        return scalarCount(text);  // ICU data missing; scalars are the next best count
      }
      pieceStart = i;
      pieceNeedsICU = false;
    }
    pieceNeedsICU = pieceNeedsICU || !plain;
    previousPlain = plain;
    previousCR = lead == '\r';
    i += length;
  }
  if (text.empty()) return 0;
  if (!pieceNeedsICU) return count + 1;
  if (auto n = counter.count(text.substr(pieceStart))) return count + *n;
  return scalarCount(text);
}

std::string lowercased(std::string_view text) {
  if (isASCII(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  return toUTF8(toUnicode(text).toLower(icu::Locale::getRoot()));
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (isASCII(a) && isASCII(b)) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
  }
  return caselessForm(a) == caselessForm(b);
}

std::string nfc(std::string_view text) {
  if (isASCII(text)) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(text);
  const icu::StringPiece source(text.data(), static_cast<int32_t>(text.size()));
  if (normalizer->isNormalizedUTF8(source, status) && U_SUCCESS(status)) return std::string(text);
  status = U_ZERO_ERROR;
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  normalizer->normalizeUTF8(0, source, sink, nullptr, status);
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

std::u32string scalars(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Decoded d = decodeOne(text);
    out += d.valid ? d.scalar : U'\uFFFD';
    text.remove_prefix(d.length);
  }
  return out;
}

bool isProfileNameCharacter(char32_t scalar) {
  switch (scalar) {
    case U' ': case U'-': case U'_': case U'.': case U'/':
      return true;
    default:
      break;
  }
  if (scalar > 0x10FFFF) return false;
  return (U_GET_GC_MASK(static_cast<UChar32>(scalar)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

std::string quotedLiteral(std::string_view text) {
  const std::string valid = repairUTF8(text);
  std::string out = "\"";
  std::string_view rest = valid;
  while (!rest.empty()) {
    const Decoded d = decodeOne(rest);
    const char32_t c = d.scalar;
    switch (c) {
      case U'\\': out += "\\\\"; break;
      case U'"': out += "\\\""; break;
      case U'\'': out += "\\'"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
          appendHexByte(out, static_cast<unsigned>(c));
        } else {
          out.append(rest.substr(0, d.length));
        }
    }
    rest.remove_prefix(d.length);
  }
  out += '"';
  return out;
}

}  // namespace kestrune
