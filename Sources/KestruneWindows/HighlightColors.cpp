#include "HighlightColors.hpp"

#include <algorithm>
#include <cmath>

namespace kestrune::windows {
namespace {

double linear(double channel) {
  return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

/// The word's own background keeps this contrast to its sentence's.
constexpr double wordSeparation = 1.5;

/// `colour` moved towards black or white, whichever is farther in lightness
/// from `other`, until the two reach `wanted` contrast (or the end).
Rgb awayFrom(Rgb colour, const Rgb& other, double wanted) {
  const Rgb away = luminance(other) > 0.18 ? Rgb{0, 0, 0} : Rgb{1, 1, 1};
  for (int step = 0; step < 60 && contrast(colour, other) < wanted; ++step) colour = mix(colour, away, 0.05);
  return colour;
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

Highlight highlightColors(const Rgb& viewBackground, const Rgb& viewText, const Rgb& accentBackground,
                          const Rgb& accentText) {
  Highlight h;
  h.sentenceText = viewText;
  h.sentenceBackground = awayFrom(mix(viewBackground, accentBackground, 0.2), viewText, minimumContrast);
  // The accent, set apart from the sentence around it (a light accent on a
  // light tint of itself would vanish), with the accent's text colour
  // unless that is far off and another of the theme's text colours is not.
  const Rgb word = awayFrom(accentBackground, h.sentenceBackground, wordSeparation);
  h.wordText = accentText;
  if (contrast(word, accentText) < 3.0) {
    for (const Rgb& candidate : {viewText, viewBackground})
      if (contrast(word, candidate) > contrast(word, h.wordText)) h.wordText = candidate;
  }
  h.wordBackground = awayFrom(word, h.wordText, minimumContrast);
  return h;
}

}  // namespace kestrune::windows
