#include "HighlightColors.hpp"

#include <algorithm>
#include <cmath>

namespace kestrune::windows {
namespace {

double linear(double channel) {
  return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

/// The word's background keeps this contrast to its sentence's.
constexpr double wordSeparation = 1.5;

/// The colour nearest `from` on its way to white or to black for which
/// `good` holds; `from` itself when none does.
template <class Good>
Rgb nearestWhere(const Rgb& from, Good good) {
  for (int step = 0; step <= 100; ++step) {
    for (const Rgb& end : {Rgb{1, 1, 1}, Rgb{0, 0, 0}}) {
      const Rgb candidate = mix(from, end, step / 100.0);
      if (good(candidate)) return candidate;
    }
  }
  return from;
}

}  // namespace

double luminance(const Rgb& c) { return 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b); }

double contrast(const Rgb& a, const Rgb& b) {
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

Rgb mix(const Rgb& from, const Rgb& to, double t) {
  return {from.r + (to.r - from.r) * t, from.g + (to.g - from.g) * t, from.b + (to.b - from.b) * t};
}

Highlight highlightColors(const Rgb& viewBackground, const Rgb& viewText, const Rgb& accent) {
  // Aimed a little above the minimum: a glyph's antialiased core is drawn a
  // shade off the text colour.
  constexpr double aim = minimumContrast + 0.5;
  Highlight h;
  h.sentence = nearestWhere(mix(viewBackground, accent, 0.2),
                            [&](const Rgb& c) { return contrast(c, viewText) >= aim; });
  h.word = nearestWhere(accent, [&](const Rgb& c) {
    return contrast(c, viewText) >= aim && contrast(c, h.sentence) >= wordSeparation;
  });
  return h;
}

}  // namespace kestrune::windows
