#include "books/PdfLayout.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string_view>

#include "books/PopplerHandles.hpp"
#include "books/TextCleanup.hpp"

namespace kestrune::app {
namespace {

/// Characters further apart than this share of the font size belong to
/// different words.
constexpr double wordGap = 0.2;
/// A character overlapping the line so far by less than this share of its
/// height, or further left of the one before than this many font sizes,
/// starts another line.
constexpr double sameLineShare = 0.4;
constexpr double backStep = 2;

/// The font of each character of a page's text, from poppler's runs of
/// characters in one font.
struct CharFonts {
  std::vector<double> size;
  std::vector<bool> bold;
};

CharFonts charFonts(PopplerPage* page, std::size_t chars) {
  CharFonts fonts{std::vector<double>(chars, 0), std::vector<bool>(chars, false)};
  GList* runs = poppler_page_get_text_attributes(page);
  for (GList* run = runs; run; run = run->next) {
    const auto* attributes = static_cast<const PopplerTextAttributes*>(run->data);
    if (attributes->start_index < 0) continue;
    const bool bold = attributes->font_name && isBoldFontName(attributes->font_name);
    const auto end = std::min(chars, static_cast<std::size_t>(std::max(attributes->end_index + 1, 0)));
    for (auto i = static_cast<std::size_t>(attributes->start_index); i < end; ++i) {
      fonts.size[i] = attributes->font_size;
      fonts.bold[i] = bold;
    }
  }
  poppler_page_free_text_attributes(runs);
  return fonts;
}

/// Builds one line from the characters of the page's text.
class LineBuilder {
 public:
  LineBuilder(const PopplerRectangle* boxes, const CharFonts& fonts) : boxes_(boxes), fonts_(fonts) {}

  /// Whether the character at `index` stands on another line than the
  /// line so far: mostly above or below it, or far back to its left.
  /// poppler's text sometimes runs the last line of one block into the
  /// first of the next.
  bool breaksBefore(std::size_t index) const {
    if (!seen_) return false;
    const PopplerRectangle& box = boxes_[index];
    const double top = std::min(box.y1, box.y2);
    const double bottom = std::max(box.y1, box.y2);
    const double overlap = std::min(bottom, line_.bottom) - std::max(top, line_.top);
    if (overlap < sameLineShare * std::min(bottom - top, line_.bottom - line_.top)) {
      // Stacked right below the character before, as in text set
      // vertically (a margin's stamp), it is the same line.
      const double left = std::min(box.x1, box.x2);
      const double right = std::max(box.x1, box.x2);
      const double across = std::min(right, previousRight_) - std::max(left, previousLeft_);
      return across < sameLineShare * std::min(right - left, previousRight_ - previousLeft_);
    }
    return std::min(box.x1, box.x2) < previousRight_ - backStep * fonts_.size[index];
  }

  void add(std::size_t index, std::string_view character, bool space) {
    if (space) {
      if (!line_.text.empty()) inFirstWord_ = false;
      line_.text += ' ';
      return;
    }
    const PopplerRectangle& box = boxes_[index];
    const double left = std::min(box.x1, box.x2);
    // Words standing apart without a space between them in the text (table
    // cells, a header's left and right parts), or one going back to the
    // left of the other, are two words.
    const double gap = left - previousRight_;
    if (seen_ && !line_.text.ends_with(' ') && (gap > wordGap * fonts_.size[index] || gap < -fonts_.size[index])) {
      inFirstWord_ = false;
      line_.text += ' ';
    }
    previousRight_ = std::max(box.x1, box.x2);
    previousLeft_ = left;
    if (line_.text.empty() || !seen_) {
      line_.top = std::min(box.y1, box.y2);
      line_.bottom = std::max(box.y1, box.y2);
      line_.left = std::min(box.x1, box.x2);
      line_.right = std::max(box.x1, box.x2);
      seen_ = true;
    } else {
      line_.top = std::min({line_.top, box.y1, box.y2});
      line_.bottom = std::max({line_.bottom, box.y1, box.y2});
      line_.left = std::min({line_.left, box.x1, box.x2});
      line_.right = std::max({line_.right, box.x1, box.x2});
    }
    if (inFirstWord_) line_.firstWordWidth = line_.right - line_.left;
    line_.text += character;
    charsBySize_[std::round(fonts_.size[index] * 2) / 2] += 1;
    ++chars_;
    if (fonts_.bold[index]) ++boldChars_;
  }

  /// The line built so far, when it has text; starts a new one.
  std::optional<PdfLine> take(int page) {
    std::optional<PdfLine> done;
    if (seen_ && hasText(line_.text)) {
      line_.page = page;
      line_.text = collapseSpaces(line_.text);
      line_.fontSize = std::max_element(charsBySize_.begin(), charsBySize_.end(), [](const auto& a, const auto& b) {
                         return a.second < b.second;
                       })->first;
      line_.bold = boldChars_ * 2 > chars_;
      done = std::move(line_);
    }
    line_ = PdfLine{};
    charsBySize_.clear();
    chars_ = boldChars_ = 0;
    seen_ = false;
    inFirstWord_ = true;
    return done;
  }

 private:
  const PopplerRectangle* boxes_;
  const CharFonts& fonts_;
  PdfLine line_;
  std::map<double, std::size_t> charsBySize_;
  std::size_t chars_ = 0;
  std::size_t boldChars_ = 0;
  double previousLeft_ = 0;
  double previousRight_ = 0;
  bool seen_ = false;
  bool inFirstWord_ = true;
};

}  // namespace

std::optional<double> PdfPage::fromTop(double height) const {
  if (!upright) return std::nullopt;
  return cropTop - height;
}

bool isBoldFontName(std::string_view name) {
  if (name.size() > 7 && name[6] == '+') name.remove_prefix(7);  // subset tag "ABCDEF+"
  const std::string lower = asciiLower(name);
  for (std::string_view weight : {"bold", "black", "heavy", "demi", "medi"}) {
    if (lower.find(weight) != std::string::npos) return true;
  }
  // TeX's own faces: CMBX12, CMB10, SFBX1000, ECBX1200.
  const bool texFace = lower.starts_with("cm") || lower.starts_with("sf") || lower.starts_with("ec") ||
                       lower.starts_with("tc") || lower.starts_with("lm");
  return texFace && (lower.find("bx") != std::string::npos || lower.starts_with("cmb"));
}

PdfPage readPageLayout(PopplerPage* page, int index) {
  PdfPage result;
  poppler_page_get_size(page, &result.width, &result.height);
  PopplerRectangle crop{};
  poppler_page_get_crop_box(page, &crop);
  result.cropTop = std::max(crop.y1, crop.y2);
  // A page turned a quarter shows its crop box with width and height swapped.
  const double cropWidth = std::abs(crop.x2 - crop.x1);
  result.upright = std::abs(cropWidth - result.width) < 1;

  GMemory<char> text(poppler_page_get_text(page));
  if (!text) return result;
  PopplerRectangle* rawBoxes = nullptr;
  guint boxCount = 0;
  if (!poppler_page_get_text_layout(page, &rawBoxes, &boxCount)) return result;
  GMemory<PopplerRectangle> boxes(rawBoxes);
  const CharFonts fonts = charFonts(page, boxCount);

  // The text has one character for each box; lines end at "\n".
  LineBuilder line(boxes.get(), fonts);
  const std::string_view all(text.get());
  std::size_t charIndex = 0;
  for (std::size_t at = 0; at < all.size() && charIndex < boxCount; ++charIndex) {
    const auto length = static_cast<std::size_t>(g_utf8_next_char(all.data() + at) - (all.data() + at));
    const std::string_view character = all.substr(at, std::min(length, all.size() - at));
    at += character.size();
    const bool space = character == " " || character == "\t" || character == "\xC2\xA0";
    if (character == "\n" || (!space && line.breaksBefore(charIndex))) {
      if (auto done = line.take(index)) result.lines.push_back(std::move(*done));
      if (character == "\n") continue;
    }
    line.add(charIndex, character, space);
  }
  if (auto done = line.take(index)) result.lines.push_back(std::move(*done));
  return result;
}

}  // namespace kestrune::app
