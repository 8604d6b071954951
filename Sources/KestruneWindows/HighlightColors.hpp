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

/// The backgrounds of the spoken sentence and of its word. The text keeps
/// the view's own colour: GTK 4.8 cannot tell the accessibility tree a text
/// tag's foreground (reading it crashes), so the highlight sets none.
struct Highlight {
  Rgb sentence;
  Rgb word;
};

/// From the view's background and text colour and the theme's accent: the
/// sentence on a tint of the accent (a fifth of it over the view's
/// background), the word on the accent; each moved towards white or black as
/// little as it takes for the text on it to keep minimumContrast, and the
/// word to keep 1.5:1 to the sentence around it.
Highlight highlightColors(const Rgb& viewBackground, const Rgb& viewText, const Rgb& accent);

}  // namespace kestrune::windows
