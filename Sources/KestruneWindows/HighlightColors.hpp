// The Reader's highlight, worked out from the theme's own colours so that it
// follows light, dark and high-contrast styles, with the text on it kept
// readable: at least 4.5:1 contrast (WCAG's level for body text).
#pragma once

namespace kestrune::windows {

/// An sRGB colour, channels in [0, 1], opaque.
struct Rgb {
  double r = 0;
  double g = 0;
  double b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

/// WCAG relative luminance.
double luminance(const Rgb& c);
/// WCAG contrast ratio, 1 to 21, whichever is lighter.
double contrast(const Rgb& a, const Rgb& b);
/// `from` moved by `t` (0 to 1) towards `to`, per channel.
Rgb mix(const Rgb& from, const Rgb& to, double t);

/// The contrast the highlight keeps between its text and its background.
inline constexpr double minimumContrast = 4.5;

struct Highlight {
  Rgb sentenceBackground;
  Rgb sentenceText;
  Rgb wordBackground;
  Rgb wordText;
};

/// From the view's background and text and the accent's background and
/// text: the sentence on a tint of the accent (a fifth of it over the view's
/// background) in the view's text colour, the word on the accent, set apart
/// from the sentence (1.5:1 at least), in the accent's text colour (or the
/// view's text or background colour where the accent's is far off). A
/// background that leaves less than minimumContrast to its text is moved
/// away from the text's lightness until it does.
Highlight highlightColors(const Rgb& viewBackground, const Rgb& viewText, const Rgb& accentBackground,
                          const Rgb& accentText);

}  // namespace kestrune::windows
