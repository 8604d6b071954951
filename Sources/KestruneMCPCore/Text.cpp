// Unicode text helpers that need Unicode data, through ICU.
#include "Text.hpp"

#include "KestruneCommon/Utf8.hpp"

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

bool isASCII(std::string_view text) { return asciiPrefix(text) == text.size(); }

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
    text.remove_prefix(decodeUTF8(text).length);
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
      const DecodedScalar d = decodeUTF8(text.substr(i));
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
    const DecodedScalar d = decodeUTF8(rest);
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
