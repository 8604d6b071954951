// The Reader: the whole text being read, played like a player. The sentence
// being spoken is highlighted in the theme's colours (and its word, when the
// voice tells), without changing the text's layout; the caret follows the
// sentence, so that screen readers and magnifiers follow the reading too.
// The view follows the reading until the user scrolls away, and offers to
// go back. It only asks; the server's answers change what it shows.
#pragma once

#include <optional>

#include <gtkmm.h>

#include "Adwaita.hpp"
#include "HighlightColors.hpp"
#include "Messages.hpp"
#include "SentencePlan.hpp"
#include "ServerLink.hpp"
#include "WindowState.hpp"

namespace kestrune::windows {

class ReaderWindow : public Gtk::ApplicationWindow {
 public:
  ReaderWindow(SendToServer send, WindowState& state);

  /// Replaces the text, clears the highlight, and presents the window.
  void showText(const ReaderText& reader);
  void showPosition(const Position& position);
  void showReading(const Reading& reading);
  /// Works the highlight out anew from the theme's colours.
  void followTheme();

 private:
  Gtk::Widget& buildHeader();
  Gtk::Widget& buildControls();
  Gtk::Widget& buildText();
  void buildActions();
  bool keyPressed(guint key, Gdk::ModifierType state);

  void playOrPause();
  void stepSentence(int delta);
  void stepParagraph(int delta);
  void readFromHere();
  void readFrom(std::optional<int> sentence);
  void setTextScale(double scale);
  /// Keeps lines near lineCharacters at the present text size.
  void clampLines();

  void clearHighlight();
  /// No sentence is spoken: no highlight, and the view follows the next reading.
  void nothingSpoken();
  void clearWord();
  void setStatus(const std::string& status);
  /// Whether `sentence` is on screen, `wholly` or in part.
  bool sentenceVisible(int sentence, bool wholly);
  /// Scrolls the spoken sentence into view unless the user scrolled away
  /// (or always, when `back`).
  void keepInView(bool back);
  void scrollToSpoken();
  /// The user moves the view (a wheel, the scroll bar, a key).
  void userScrolling();
  void scrolled();

  SendToServer send_;
  WindowState& state_;
  // Every widget is managed: owned by the window's tree, which libadwaita's
  // containers are part of.
  Gtk::Button& play_ = *Gtk::make_managed<Gtk::Button>();
  Gtk::MenuButton& speedButton_ = *Gtk::make_managed<Gtk::MenuButton>();
  Gtk::SpinButton& speed_ = *Gtk::make_managed<Gtk::SpinButton>();
  sigc::connection speedChanged_;  ///< blocked while the server's speed is applied
  AdwWindowTitle* title_ = nullptr;
  Gtk::ScrolledWindow& scroller_ = *Gtk::make_managed<Gtk::ScrolledWindow>();
  AdwClampScrollable* clamp_ = nullptr;
  Gtk::TextView& view_ = *Gtk::make_managed<Gtk::TextView>();
  Gtk::Button& back_ = *Gtk::make_managed<Gtk::Button>();
  Glib::RefPtr<Gtk::CssProvider> textSize_ = Gtk::CssProvider::create();
  Glib::RefPtr<Gtk::TextBuffer> buffer_;
  Glib::RefPtr<Gtk::TextTag> sentenceTag_;
  Glib::RefPtr<Gtk::TextTag> wordTag_;
  Glib::RefPtr<Gtk::TextBuffer::Mark> sentenceMark_;

  SentencePlan plan_;
  int shown_ = -1;                 ///< the highlighted sentence, -1 for none
  std::optional<Span> shownWord_;  ///< the highlighted word, if any
  int lastSpoken_ = -1;            ///< the latest sentence spoken, kept after a stop for previous/next
  ReadingState reading_ = ReadingState::stopped;  ///< as the server last said
  double textScale_ = 1.0;
  double charWidthAtNormalSize_ = 0;  ///< pixels; 0 until the view is styled
  bool following_ = true;          ///< the view follows the reading; false once the user scrolled away
  bool scrollQueued_ = false;
  bool forceScroll_ = false;       ///< the next scroll goes to the spoken sentence, wherever it seems to be
  bool userScrolling_ = false;     ///< the view moves at the user's hand until the next idle
  std::optional<int> contextOffset_;  ///< where the text's menu was opened by a right click
};

}  // namespace kestrune::windows
