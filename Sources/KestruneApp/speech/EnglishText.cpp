/*
 * Rewrites one sentence of English into words for a speech engine. It handles abbreviations, Roman
 * numerals, dates, telephone numbers, versions, ranges, percentages, temperatures, years, currency
 * and symbols. English walks the text left to right and picks a handler by the byte at a word
 * boundary. Each handler returns 0 to leave the text as written, or the end of what it consumed,
 * replacing text through say() on a TextRewriter built from the sentence. previous_, previousName_
 * and firstWord_ carry context from one word to the next, mostly for Roman numerals.
 */
#include "speech/EnglishText.hpp"

#include "KestruneCommon/Utf8.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace kestrune::app {
namespace {

// Indexed by value 0–19, for numbers below twenty.
constexpr std::array<std::string_view, 20> ones = {
    "zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten",
    "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
// Indexed by the tens digit; entries 0 and 1 are empty because numberWords reads values under 20
// from ones.
constexpr std::array<std::string_view, 10> tens = {"", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"};
constexpr std::array<std::string_view, 12> months = {"January", "February", "March", "April", "May", "June", "July",
                                                     "August", "September", "October", "November", "December"};

/// Words before which a Roman numeral is a number (lower case).
constexpr std::array<std::string_view, 36> numberedWords = {
    "chapter", "chap", "ch", "part", "pt", "book", "bk", "volume", "vol", "act", "scene", "section",
    "sec", "appendix", "canto", "letter", "lecture", "lesson", "stave", "psalm", "article", "art",
    "number", "no", "page", "p", "pages", "pp", "war", "phase", "stage", "figure", "fig", "plate", "table", "step"};
/// Names that monarchs and popes are numbered after.
constexpr std::array<std::string_view, 44> regnalNames = {
    "Henry", "Edward", "George", "William", "Richard", "Charles", "James", "John", "Louis", "Elizabeth", "Mary",
    "Anne", "Philip", "Frederick", "Peter", "Catherine", "Alexander", "Nicholas", "Pius", "Leo", "Gregory",
    "Benedict", "Innocent", "Clement", "Boniface", "Urban", "Paul", "Alfonso", "Ferdinand", "Otto", "Rudolf",
    "Gustav", "Christian", "Napoleon", "Ramesses", "Ptolemy", "Constantine", "Malcolm", "David", "Robert",
    "Stephen", "Olaf", "Haakon", "Umberto"};

// What must come next for an abbreviation to be expanded: anything, a number (digits or a whole
// Roman numeral) or an upper-case letter.
enum class Needs { nothing, number, capital };

// One table row. When `written` ends in a dot it is matched against the dotted span found in
// word(); otherwise it is matched against the letters alone.
struct Abbreviation {
  std::string_view written;  // with its dot(s)
  std::string_view said;
  Needs needs;
};
/// Case matters: "No." before a number is "number", "no." elsewhere is a word.
constexpr Abbreviation abbreviations[] = {
    {"Mr.", "Mister", Needs::nothing},       {"Mrs.", "Missus", Needs::nothing},
    {"Ms.", "Miz", Needs::nothing},          {"Prof.", "Professor", Needs::nothing},
    {"Rev.", "Reverend", Needs::capital},    {"Revd.", "Reverend", Needs::nothing},
    {"Gen.", "General", Needs::capital},     {"Col.", "Colonel", Needs::capital},
    {"Capt.", "Captain", Needs::nothing},    {"Lt.", "Lieutenant", Needs::nothing},
    {"Sgt.", "Sergeant", Needs::nothing},    {"Hon.", "Honourable", Needs::capital},
    {"Messrs.", "Messieurs", Needs::nothing},{"Mt.", "Mount", Needs::capital},
    {"Fr.", "Father", Needs::capital},       {"Jr.", "Junior", Needs::nothing},
    {"Sr.", "Senior", Needs::nothing},       {"No.", "number", Needs::number},
    {"no.", "number", Needs::number},        {"Nos.", "numbers", Needs::number},
    {"nos.", "numbers", Needs::number},      {"Fig.", "figure", Needs::number},
    {"fig.", "figure", Needs::number},       {"Figs.", "figures", Needs::number},
    {"figs.", "figures", Needs::number},     {"p.", "page", Needs::number},
    {"pp.", "pages", Needs::number},         {"ch.", "chapter", Needs::number},
    {"Ch.", "Chapter", Needs::number},       {"chap.", "chapter", Needs::number},
    {"Chap.", "Chapter", Needs::number},     {"vol.", "volume", Needs::number},
    {"Vol.", "Volume", Needs::number},       {"vols.", "volumes", Needs::number},
    {"Vols.", "Volumes", Needs::number},     {"sec.", "section", Needs::number},
    {"Sec.", "Section", Needs::number},      {"eq.", "equation", Needs::number},
    {"Eq.", "Equation", Needs::number},      {"art.", "article", Needs::number},
    {"Art.", "Article", Needs::number},      {"Pt.", "Part", Needs::number},
    {"e.g.", "for example", Needs::nothing}, {"E.g.", "For example", Needs::nothing},
    {"i.e.", "that is", Needs::nothing},     {"I.e.", "That is", Needs::nothing},
    {"cf.", "compare", Needs::nothing},      {"Cf.", "Compare", Needs::nothing},
    {"viz.", "namely", Needs::nothing},      {"vs.", "versus", Needs::nothing},
    {"vs", "versus", Needs::nothing},        {"v.", "versus", Needs::capital},
    {"etc.", "et cetera", Needs::nothing},   {"approx.", "approximately", Needs::nothing},
    {"ca.", "circa", Needs::number},         {"c.", "circa", Needs::number},
    {"al.", "al", Needs::nothing},           {"Mr", "Mister", Needs::capital},
    {"Mrs", "Missus", Needs::capital},       {"Dr", "Doctor", Needs::capital},
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isLetter(char c) { return isUpper(c) || isLower(c); }
// Every byte of 0x80 or above counts as part of a word, so multibyte letters join the ASCII
// letters around them.
bool isWordByte(char c) { return isLetter(c) || isDigit(c) || static_cast<unsigned char>(c) >= 0x80; }

// Lowers ASCII letters only; every other byte passes through unchanged.
std::string lowerCase(std::string_view word) {
  std::string out(word);
  for (char& c : out) c = isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

// Words for 0 to 99: 47 gives "forty-seven" and 60 gives "sixty".
std::string numberWords(int n) {
  if (n < 20) return std::string(ones[static_cast<std::size_t>(n)]);
  std::string out(tens[static_cast<std::size_t>(n / 10)]);
  if (n % 10 != 0) out += "-" + std::string(ones[static_cast<std::size_t>(n % 10)]);
  return out;
}

// Digits plus suffix: 1 gives "1st", 22 gives "22nd" and 113 gives "113th", since a last two
// digits of 11–13 always take "th".
std::string ordinalDigits(int n) {
  const int last = n % 10;
  const int lastTwo = n % 100;
  const char* suffix = lastTwo >= 11 && lastTwo <= 13 ? "th" : last == 1 ? "st" : last == 2 ? "nd" : last == 3 ? "rd" : "th";
  return std::to_string(n) + suffix;
}

/// The value of a Roman numeral written the usual way (1 to 3999), or 0.
int romanValue(std::string_view numeral, bool upper) {
  // The longest canonical numeral below 4000, for 3888, has fifteen letters, so anything longer
  // cannot pass.
  if (numeral.empty() || numeral.size() > 15) return 0;
  const auto value = [&](char c) {
    // Lower-case letters are shifted to upper case before the switch; any other byte shifted this
    // way gives 0.
    switch (upper ? c : static_cast<char>(c - 'a' + 'A')) {
      case 'I': return 1;
      case 'V': return 5;
      case 'X': return 10;
      case 'L': return 50;
      case 'C': return 100;
      case 'D': return 500;
      case 'M': return 1000;
      default: return 0;
    }
  };
  int total = 0;
  for (std::size_t i = 0; i < numeral.size(); ++i) {
    const int v = value(numeral[i]);
    if (v == 0) return 0;
    const int next = i + 1 < numeral.size() ? value(numeral[i + 1]) : 0;
    // Read subtractively: a letter smaller than the next one is subtracted, so "XIV" is 10 - 1 + 5
    // = 14.
    total += next > v ? -v : v;
  }
  if (total <= 0 || total >= 4000) return 0;
  // Only the canonical spelling counts: "IIII", "VX" and "MIX" are no numerals.
  static constexpr std::pair<int, std::string_view> parts[] = {
      {1000, "M"}, {900, "CM"}, {500, "D"}, {400, "CD"}, {100, "C"}, {90, "XC"}, {50, "L"},
      {40, "XL"},  {10, "X"},   {9, "IX"},  {5, "V"},    {4, "IV"},  {1, "I"}};
  // The value is rewritten canonically and compared letter by letter. "IIII" sums to 4, but
  // canonical "IV" differs at the second letter, so the result is 0.
  std::string canonical;
  for (int rest = total; const auto& [v, s] : parts) {
    while (rest >= v) {
      canonical += s;
      rest -= v;
    }
  }
  for (std::size_t i = 0; i < numeral.size(); ++i) {
    const char c = upper ? numeral[i] : static_cast<char>(numeral[i] - 'a' + 'A');
    if (canonical[i] != c) return 0;
  }
  return canonical.size() == numeral.size() ? total : 0;
}

// Count of consecutive ASCII digits starting at `at`; 0 when there is none or `at` is at the end.
std::size_t digitsAt(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && isDigit(text[end])) ++end;
  return end - at;
}

int valueOf(std::string_view digits) {
  int v = 0;
  // Only the first nine digits are read, which keeps the int in range; a longer run gives the
  // value of its prefix.
  for (char c : digits.substr(0, 9)) v = v * 10 + (c - '0');
  return v;
}

// Exactly four digits from 1100 to 2099 read as a year; "1066" and "2100" do not.
bool isYear(std::string_view digits) {
  if (digits.size() != 4) return false;
  const int v = valueOf(digits);
  return v >= 1100 && v <= 2099;
}

// (1811, 5, 12, true) gives "May 12th, eighteen eleven"; callers check that the month is 1–12
// before calling.
std::string dateWords(int year, int month, int day, bool yearGiven) {
  std::string out(months[static_cast<std::size_t>(month - 1)]);
  out += " " + ordinalDigits(day);
  if (yearGiven) out += ", " + yearWords(year);
  return out;
}

class English {
 public:
  // text_ views the sentence's text, so the sentence must outlive this object; normaliseEnglish
  // builds and runs it in one expression.
  English(const MappedText& sentence, const EnglishOptions& options)
      : text_(sentence.text), out_(sentence), options_(options) {}

  MappedText run() {
    std::size_t i = 0;
    while (i < text_.size()) {
      const char c = text_[i];
      // A letter or digit starts a word or number only when the byte before it is not a word byte,
      // so the "2" in "A2" is never read as a number.
      const bool boundary = i == 0 || !isWordByte(text_[i - 1]);
      std::size_t next = i;
      if (isLetter(c) && boundary) {
        next = word(i);
      } else if (isDigit(c) && boundary) {
        next = number(i);
      } else if (static_cast<unsigned char>(c) >= 0x80) {
        next = symbol(i);
      } else if (!isWordByte(c)) {
        next = asciiSymbol(i);
      }
      // No handler took the text: the byte is kept, and inside a word so is the rest of its ASCII
      // run. The skip stops at a byte of 0x80 or above, so a symbol there still gets its turn.
      if (next <= i) {
        // Nothing of ours (0): a symbol is kept, and so is the rest of a word.
        ++i;
        while (isWordByte(c) && i < text_.size() && isWordByte(text_[i]) && static_cast<unsigned char>(text_[i]) < 0x80) ++i;
      } else {
        i = next;
      }
      // Any mark other than a space ends the first-word position, so a heading numeral can only
      // open a sentence.
      if (!isWordByte(c) && c != ' ') firstWord_ = false;
    }
    return out_.finish();
  }

 private:
  /// The next word after `at` (past spaces), as its first byte.
  char nextChar(std::size_t at) const {
    while (at < text_.size() && text_[at] == ' ') ++at;
    return at < text_.size() ? text_[at] : '\0';
  }
  // True when the next word, past spaces, starts with a digit or is a whole Roman numeral followed
  // by a boundary. "No. 5" and "ch. IV" qualify; "No. one" does not.
  bool nextIsNumber(std::size_t at) const {
    std::size_t k = at;
    while (k < text_.size() && text_[k] == ' ') ++k;
    if (k >= text_.size()) return false;
    if (isDigit(text_[k])) return true;
    std::size_t e = k;
    while (e < text_.size() && isLetter(text_[e])) ++e;
    const std::string_view w = text_.substr(k, e - k);
    return romanValue(w, isUpper(w[0])) > 0 && (e == text_.size() || !isWordByte(text_[e]));
  }

  // Asks the rewriter to keep the source up to `at` and to put `said` in place of [at, end).
  void say(std::size_t at, std::size_t end, std::string_view said) {
    out_.keep(at);
    out_.replace(end, said);
  }

  // Returns the end of what it consumed: the end of an abbreviation or numeral it replaced, the
  // dotted span, or the word's own end when the word is kept.
  std::size_t word(std::size_t at) {
    std::size_t end = at;
    while (end < text_.size() && isLetter(text_[end])) ++end;
    // Abbreviations, with their dots ("e.g." as one).
    std::size_t dotted = end;
    // The dotted span takes one dot after the letters, then pairs of a single letter and a dot: in
    // "e.g. so" it stops just after "e.g.".
    while (dotted < text_.size() && text_[dotted] == '.') {
      ++dotted;
      if (dotted + 1 < text_.size() && isLetter(text_[dotted]) && text_[dotted + 1] == '.') {
        ++dotted;
      } else {
        break;
      }
    }
    // At the end of the sentence, a dotted abbreviation keeps its full stop in the spoken form, so
    // a final "etc." gives "et cetera.".
    const bool last = dotted >= text_.size() || (nextChar(dotted) == '\0');
    for (const Abbreviation& a : abbreviations) {
      const bool dots = a.written.back() == '.';
      const std::size_t stop = dots ? dotted : end;
      if (text_.substr(at, stop - at) != a.written) continue;
      // The match must not run straight into a word byte: "No.5" is not expanded, while "No. 5"
      // becomes "number 5".
      if (stop < text_.size() && isWordByte(text_[stop])) continue;
      const char after = nextChar(stop);
      if (a.needs == Needs::number && !nextIsNumber(stop)) continue;
      if (a.needs == Needs::capital && !isUpper(after)) continue;
      std::string said(a.said);
      if (dots && last) said += '.';
      say(at, stop, said);
      // previous_ takes the lower-cased expansion, so after "ch. IV" the context is "chapter" and
      // roman() reads the numeral as 4.
      previous_ = lowerCase(a.said);
      previousName_.clear();
      firstWord_ = false;
      return stop;
    }
    const std::string_view w = text_.substr(at, end - at);
    if (dotted > end + 1) {  // "a.m.", "U.S.": the engine's to read
      previous_.clear();
      previousName_.clear();
      firstWord_ = false;
      return dotted;
    }
    // A dotted "Dr" or "St" is decided by the next word: a capital gives "Doctor" or "Saint",
    // anything else gives "Drive" or "Street".
    if (w == "Dr" || w == "St") {
      if (end < text_.size() && text_[end] == '.') {
        const bool name = isUpper(nextChar(end + 1));
        std::string said = w == "Dr" ? (name ? "Doctor" : "Drive") : (name ? "Saint" : "Street");
        if (last) said += '.';
        say(at, end + 1, said);
        previous_ = lowerCase(said);
        firstWord_ = false;
        return end + 1;
      }
    }
    // A lone v or V run straight into digits reads as "version": "v2" becomes "version 2".
    if ((w == "v" || w == "V") && end < text_.size() && isDigit(text_[end])) {
      say(at, end, "version ");
      return end;
    }
    if (const std::size_t numeral = roman(at, end)) return numeral;
    previous_ = lowerCase(w);
    // previousName_ keeps the exact capitalised word for the regnal check; a lower-case word
    // clears it.
    previousName_ = isUpper(w[0]) ? std::string(w) : std::string();
    firstWord_ = false;
    return end;
  }

  /// A Roman numeral that is a number where it stands, said as one.
  std::size_t roman(std::size_t at, std::size_t end) {
    const std::string_view w = text_.substr(at, end - at);
    const bool upper = isUpper(w[0]);
    // Mixed case such as "Xi" is never a numeral; every letter must share the first letter's case.
    if (!std::all_of(w.begin(), w.end(), upper ? isUpper : isLower)) return 0;
    const int value = romanValue(w, upper);
    if (value == 0) return 0;
    // Requires a numbering word just before, with a space between, as in "chapter IV".
    const bool afterNumbered = std::find(numberedWords.begin(), numberedWords.end(), previous_) != numberedWords.end() &&
                               at > 0 && text_[at - 1] == ' ';
    const bool regnal = upper && std::find(regnalNames.begin(), regnalNames.end(), previousName_) != regnalNames.end();
    const char after = end < text_.size() ? text_[end] : '\0';
    // With the heading option, an upper-case numeral that opens the sentence counts when followed
    // by the end, ".", ":" or a space. A space is accepted only for values above 1, so a leading
    // pronoun "I" stays a word.
    const bool heading = options_.heading && firstWord_ && upper &&
                         (after == '\0' || after == '.' || after == ':' || (after == ' ' && value > 1));
    // A single lower-case letter after a numbering word stays a word, except after "page" or "p":
    // "part i" is kept, "page i" becomes "page 1".
    if (afterNumbered && (upper || w.size() > 1 || previous_ == "page" || previous_ == "p")) {
      say(at, end, std::to_string(value));
    } else if (regnal && (value > 1 || w.size() == 1)) {
      say(at, end, "the " + ordinalDigits(value));
    } else if (heading) {
      say(at, end, std::to_string(value));
    } else {
      return 0;
    }
    previous_.clear();
    previousName_.clear();
    firstWord_ = false;
    return end;
  }

  // Tries the numeric forms in a fixed order: ISO date, slash date, grouped digits, range,
  // percentage, temperature, year. A longer pattern wins over the plain number inside it. When
  // none applies, it returns `stop` without replacing, which keeps the number as written.
  std::size_t number(std::size_t at) {
    // A number clears word context, so a Roman numeral after it is not read through an earlier
    // "chapter".
    firstWord_ = false;
    previous_.clear();
    previousName_.clear();
    const std::string_view t = text_;
    const std::size_t first = digitsAt(t, at);
    std::size_t end = at + first;
    const auto boundaryAt = [&](std::size_t k) { return k >= t.size() || !isWordByte(t[k]); };
    // ISO dates: 2024-05-12.
    if (first == 4 && end + 6 <= t.size() && t[end] == '-' && digitsAt(t, end + 1) == 2 && t[end + 3] == '-' &&
        digitsAt(t, end + 4) == 2 && boundaryAt(end + 6)) {
      // "2024-05-12" gives "May 12th, twenty twenty-four"; an impossible month or day falls
      // through to the later cases.
      const int month = valueOf(t.substr(end + 1, 2));
      const int day = valueOf(t.substr(end + 4, 2));
      if (month >= 1 && month <= 12 && day >= 1 && day <= 31) {
        say(at, end + 6, dateWords(valueOf(t.substr(at, 4)), month, day, true));
        return end + 6;
      }
    }
    // Numeric dates: 12/05/1811.
    if (first >= 1 && first <= 2 && end < t.size() && t[end] == '/') {
      const std::size_t second = digitsAt(t, end + 1);
      const std::size_t third = end + 1 + second;
      if (second >= 1 && second <= 2 && third < t.size() && t[third] == '/') {
        const std::size_t yearDigits = digitsAt(t, third + 1);
        if ((yearDigits == 4 || yearDigits == 2) && boundaryAt(third + 1 + yearDigits)) {
          int a = valueOf(t.substr(at, first));
          int b = valueOf(t.substr(end + 1, second));
          int year = valueOf(t.substr(third + 1, yearDigits));
          // Two-digit years pivot at 50: "/49" is 2049 and "/50" is 1950.
          if (yearDigits == 2) year += year < 50 ? 2000 : 1900;
          // The day comes first when the first field cannot be a month, or when both could be and
          // dayFirst is set. "12/05/1811" is May 12th with dayFirst and December 5th without;
          // "25/12/1811" is always December 25th.
          const bool dayFirst = a > 12 || (b <= 12 && options_.dayFirst);
          const int day = dayFirst ? a : b;
          const int month = dayFirst ? b : a;
          if (month >= 1 && month <= 12 && day >= 1 && day <= 31) {
            say(at, third + 1 + yearDigits, dateWords(year, month, day, true));
            return third + 1 + yearDigits;
          }
        }
      }
    }
    // Digit groups joined by hyphens: a telephone number when three or more, or 3 and 4 digits.
    {
      std::size_t k = end;
      std::size_t groups = 1;
      std::size_t lastGroup = first;
      // Every group must use the same separator as the first one, t[end]; a separator not followed
      // by a digit ends the run.
      while (k + 1 < t.size() && (t[k] == '-' || t[k] == '.') && isDigit(t[k + 1]) && t[k] == t[end]) {
        lastGroup = digitsAt(t, k + 1);
        k += 1 + lastGroup;
        ++groups;
      }
      // Hyphenated digits are spelled digit by digit when there are three or more groups, or
      // exactly a 3-digit and a 4-digit group as in "555-1234". "3-7" is left for the range case.
      if (boundaryAt(k) && ((groups >= 3 && t[end] == '-') || (groups == 2 && t[end] == '-' && first == 3 && lastGroup == 4))) {
        say(at, k, spelledDigits(t.substr(at, k - at)));
        return k;
      }
      // Versions: 1.2.3.
      if (boundaryAt(k) && groups >= 3 && t[end] == '.') {
        // Each dot is said as "point": "1.2.3" becomes "1 point 2 point 3".
        std::string said;
        for (char c : t.substr(at, k - at)) said += c == '.' ? std::string(" point ") : std::string(1, c);
        say(at, k, said);
        return k;
      }
    }
    // The number itself: digits, thousands separators, decimals.
    std::size_t stop = end;
    while (stop + 3 < t.size() && t[stop] == ',' && digitsAt(t, stop + 1) == 3) stop += 4;
    // At most one decimal part: "3,250.75" takes the comma groups, then ".75".
    if (stop + 1 < t.size() && t[stop] == '.' && isDigit(t[stop + 1])) stop += 1 + digitsAt(t, stop + 1);
    const std::string_view written = t.substr(at, stop - at);
    // plain means no separators or decimals were read; ranges and years require it.
    const bool plain = stop == end;
    // Ranges: 3-7, 1811–1820.
    for (std::string_view dash : {std::string_view("\xE2\x80\x93"), std::string_view("-")}) {
      // Ranges: "3-7" gives "3 to 7", and "1811-20" gives "eighteen eleven to eighteen twenty",
      // the two-digit end taking the century of the first year.
      if (plain && first <= 4 && t.substr(end).starts_with(dash)) {
        const std::size_t from = end + dash.size();
        const std::size_t second = digitsAt(t, from);
        if (second >= 1 && second <= 4 && boundaryAt(from + second) &&
            !(dash == "-" && from + second < t.size() && t[from + second] == '-')) {
          const std::string_view a = t.substr(at, first);
          const std::string_view b = t.substr(from, second);
          // Only year-shaped ends become year words: "1811-1820" does, while "100-200" stays
          // digits.
          const bool years = isYear(a) && (isYear(b) || second == 2);
          std::string said = years ? yearWords(valueOf(a)) : std::string(a);
          said += " to ";
          said += years ? (second == 2 ? yearWords(valueOf(a) / 100 * 100 + valueOf(b)) : yearWords(valueOf(b)))
                        : std::string(b);
          say(at, from + second, said);
          return from + second;
        }
      }
    }
    std::size_t after = stop;
    // Percentages and temperatures.
    if (after < t.size() && t[after] == '%') {
      // "45%" gives "45 percent"; the digits stay as written for the engine.
      say(at, after + 1, std::string(written) + " percent");
      return after + 1;
    }
    std::size_t unit = after;
    // One space is allowed between the number and its unit mark.
    if (unit < t.size() && t[unit] == ' ') ++unit;
    // The first two entries begin with the bytes of the last one, so the bare entry is tried last
    // and only matches when no letter follows it.
    for (const auto& [mark, said] : {std::pair<std::string_view, std::string_view>{"\xC2\xB0" "C", " degrees Celsius"},
                                     {"\xC2\xB0" "F", " degrees Fahrenheit"},
                                     {"\xE2\x84\x83", " degrees Celsius"},
                                     {"\xE2\x84\x89", " degrees Fahrenheit"},
                                     {"\xC2\xB0", " degrees"}}) {
      if (t.substr(unit).starts_with(mark) && boundaryAt(unit + mark.size())) {
        say(at, unit + mark.size(), std::string(written) + std::string(said));
        return unit + mark.size();
      }
    }
    // Years, and decades.
    const bool currency = at > 0 && (t[at - 1] == '$' || static_cast<unsigned char>(t[at - 1]) >= 0x80);
    if (plain && isYear(written) && !currency) {
      // Decades: "1920s" gives "nineteen twenties", a final y becoming "ies".
      if (after < t.size() && t[after] == 's' && boundaryAt(after + 1)) {
        std::string said = yearWords(valueOf(written));
        if (said.ends_with('y')) {
          said.back() = 'i';
          said += "es";
        } else {
          said += 's';
        }
        say(at, after + 1, said);
        return after + 1;
      }
      // A comma or dot directly followed by a digit, as in "1850,12", keeps the number as digits.
      if (boundaryAt(after) && !(after < t.size() && (t[after] == ',' || t[after] == '.') && after + 1 < t.size() &&
                                 isDigit(t[after + 1]))) {
        say(at, after, yearWords(valueOf(written)));
        return after;
      }
    }
    return stop;
  }

  // Digits separated by spaces, with each separator said as a comma: "555-1234" becomes "5 5 5, 1
  // 2 3 4".
  static std::string spelledDigits(std::string_view written) {
    std::string said;
    for (char c : written) {
      if (isDigit(c)) {
        if (!said.empty() && said.back() != ' ') said += ' ';
        said += c;
      } else {
        said += ",";
      }
    }
    return said;
  }

  /// Currency before a number: "£5" is "5 pounds", "$3.50" "3 dollars and 50 cents".
  std::size_t currency(std::size_t at, std::size_t mark, std::string_view one, std::string_view many,
                       std::string_view hundredth) {
    const std::string_view t = text_;
    // `mark` is where the digits must begin, just past the symbol. With no digit there the result
    // is 0, and the symbol gets no currency reading.
    if (mark >= t.size() || !isDigit(t[mark])) return 0;
    std::size_t end = mark + digitsAt(t, mark);
    while (end + 3 < t.size() && t[end] == ',' && digitsAt(t, end + 1) == 3) end += 4;
    std::string whole(t.substr(mark, end - mark));
    std::string cents;
    if (end + 2 < t.size() + 1 && end < t.size() && t[end] == '.' && digitsAt(t, end + 1) == 2) {
      cents = t.substr(end + 1, 2);
      end += 3;
    }
    // An amount that runs into a word byte is not money: "$5x" is left as written.
    if (end < t.size() && isWordByte(t[end])) return 0;
    std::string said = whole;
    // "$5 million" is "5 million dollars".
    std::size_t scaleEnd = end;
    // A following scale word joins the replacement: "$5 million" becomes "5 million dollars".
    for (std::string_view scale : {" million", " billion", " thousand", " trillion"}) {
      if (t.substr(end).starts_with(scale) && (end + scale.size() == t.size() || !isWordByte(t[end + scale.size()]))) {
        said += scale;
        scaleEnd = end + scale.size();
      }
    }
    said += " ";
    // The singular is used only for exactly "1" with no scale word, so "$1 million" still says
    // "dollars".
    said += whole == "1" && scaleEnd == end ? one : many;
    // A hundredth part of "00", or a currency with no hundredth name, is dropped: "$3.50" gives "3
    // dollars and 50 cents", "$3.00" gives "3 dollars".
    if (!cents.empty() && cents != "00" && !hundredth.empty()) {
      said += " and " + std::to_string(valueOf(cents)) + " " + std::string(hundredth);
    }
    say(at, scaleEnd, said);
    return scaleEnd;
  }

  /// A symbol past ASCII said as words.
  std::size_t symbol(std::size_t at) {
    const DecodedScalar d = decodeUTF8(text_.substr(at));
    // Invalid UTF-8 at `at` gives 0, keeping the byte as written.
    if (!d.valid) return 0;
    const std::size_t end = at + d.length;
    switch (d.scalar) {
      // These three scalars read as currencies through currency(), with the amount first; the yen
      // has no hundredth name.
      case 0xA3:
        return currency(at, end, "pound", "pounds", "pence");
      case 0x20AC:
        return currency(at, end, "euro", "euros", "cents");
      case 0xA5:
        return currency(at, end, "yen", "yen", "");
      default:
        break;
    }
    std::string_view said;
    switch (d.scalar) {
      // Each word is padded with spaces so it does not fuse with the text on either side.
      case 0xB1: said = " plus or minus "; break;
      case 0xD7: said = " times "; break;
      case 0x2192: said = " to "; break;
      case 0x2190: said = " from "; break;
      case 0x2194: said = " to and from "; break;
      case 0xA7: said = text_.substr(end).starts_with("\xC2\xA7") ? " sections " : " section "; break;
      case 0xB6: said = " paragraph "; break;
      case 0xA9: said = " copyright "; break;
      case 0xAE: said = " registered "; break;
      case 0x2122: said = " trademark "; break;
      case 0xB0: said = " degrees "; break;
      case 0x2264: said = " less than or equal to "; break;
      case 0x2265: said = " greater than or equal to "; break;
      case 0x2260: said = " not equal to "; break;
      case 0x2248: said = " approximately "; break;
      case 0x221E: said = " infinity "; break;
      case 0xBD: said = " one half "; break;
      case 0xBC: said = " one quarter "; break;
      case 0xBE: said = " three quarters "; break;
      default: return 0;
    }
    std::size_t stop = end;
    // For the plural, the second mark's two bytes are consumed too, matching the prefix test in
    // the switch.
    if (d.scalar == 0xA7 && said == " sections ") stop += 2;
    say(at, stop, said);
    return stop;
  }

  std::size_t asciiSymbol(std::size_t at) {
    const std::string_view t = text_;
    const char c = t[at];
    const bool digitAfter = at + 1 < t.size() && isDigit(t[at + 1]);
    // spaced means the symbol has a space or an edge on both sides. Only then are '=', '+', '<'
    // and '>' read as operators; otherwise '=', '<' and '>' become a space and '+' is kept.
    const bool spaced = (at == 0 || t[at - 1] == ' ') && (at + 1 == t.size() || t[at + 1] == ' ');
    switch (c) {
      case '$':
        return currency(at, at + 1, "dollar", "dollars", "cents");
      case '&':
        say(at, at + 1, " and ");
        return at + 1;
      case '#':
        // '#' before a digit reads "number "; anywhere else it is dropped.
        say(at, at + 1, digitAfter ? "number " : "");
        return at + 1;
      case '~':
        say(at, at + 1, digitAfter ? "about " : " ");
        return at + 1;
      case '@':
        say(at, at + 1, " at ");
        return at + 1;
      case '=':
        say(at, at + 1, spaced ? "equals" : " ");
        return at + 1;
      case '+':
        if (spaced) {
          say(at, at + 1, "plus");
          return at + 1;
        }
        return 0;
      case '<':
      case '>':
        say(at, at + 1, spaced ? (c == '<' ? "less than" : "greater than") : " ");
        return at + 1;
      case '/':
        // A slash between two letters, as in "and/or", becomes a space; every other slash is kept.
        if (at > 0 && at + 1 < t.size() && isLetter(t[at - 1]) && isLetter(t[at + 1])) {
          say(at, at + 1, " ");
          return at + 1;
        }
        return 0;
      case '^':
      case '\\':
      case '{':
      case '}':
      case '[':
      case ']':
      case '_':
      case '*':
      case '`':
        // These marks are replaced by a space, so they are not spoken and do not join the words on
        // each side.
        say(at, at + 1, " ");
        return at + 1;
      default:
        return 0;
    }
  }

  std::string_view text_;
  TextRewriter out_;
  EnglishOptions options_;
  std::string previous_;      // the word before, in lower case ("page" for "p.")
  std::string previousName_;  // the word before when it is capitalised
  // True until the first word, number or mark other than a space is handled; roman() reads heading
  // numerals only while it holds.
  bool firstWord_ = true;
};

}  // namespace

// 2000–2009 read as "two thousand" plus a digit; every other year is read in hundreds: 1900 gives
// "nineteen hundred", 1805 "eighteen oh five" and 2024 "twenty twenty-four".
std::string yearWords(int year) {
  if (year >= 2000 && year <= 2009) return year == 2000 ? "two thousand" : "two thousand " + numberWords(year % 10);
  const int high = year / 100;
  const int low = year % 100;
  if (low == 0) return numberWords(high) + " hundred";
  if (low < 10) return numberWords(high) + " oh " + numberWords(low);
  return numberWords(high) + " " + numberWords(low);
}

MappedText normaliseEnglish(const MappedText& sentence, const EnglishOptions& options) {
  // A fresh English object for each call, so context never carries over from one sentence to the
  // next.
  return English(sentence, options).run();
}

}  // namespace kestrune::app
