// The Reader: the whole text being read, the sentence being spoken
// highlighted (and its word, in bold), kept in view, with the controls that
// steer the reading. It only asks; the server's answers change what it shows.
#pragma once

#include <gtkmm.h>

#include "Messages.hpp"
#include "SentencePlan.hpp"
#include "ServerLink.hpp"

namespace kestrune::windows {

class ReaderWindow : public Gtk::Window {
 public:
  explicit ReaderWindow(SendToServer send);

  /// Replaces the text, clears the highlight, and presents the window.
  void showText(const ReaderText& reader);
  void showPosition(const Position& position);
  void showReading(const Reading& reading);

 private:
  void buildControls(Gtk::Box& bar);
  void clearHighlight();
  void clearWord();
  void keepInView();
  void onTextReleased(double x, double y);
  void readFrom(std::optional<int> sentence);

  SendToServer send_;
  Gtk::Box layout_{Gtk::Orientation::VERTICAL, 0};
  Gtk::Button previousParagraph_{"Previous paragraph"};
  Gtk::Button previousSentence_{"Previous sentence"};
  Gtk::Button pause_{"Pause"};
  Gtk::Button stop_{"Stop"};
  Gtk::Button nextSentence_{"Next sentence"};
  Gtk::Button nextParagraph_{"Next paragraph"};
  Gtk::Label speedLabel_{"Speed"};
  Gtk::SpinButton speed_;
  sigc::connection speedChanged_;  ///< blocked while the server's speed is applied
  Gtk::ScrolledWindow scroller_;
  Gtk::TextView view_;
  Gtk::Label status_{"Stopped"};
  Glib::RefPtr<Gtk::TextBuffer> buffer_;
  Glib::RefPtr<Gtk::TextTag> sentenceTag_;
  Glib::RefPtr<Gtk::TextTag> wordTag_;
  Glib::RefPtr<Gtk::TextBuffer::Mark> sentenceMark_;

  SentencePlan plan_;
  int shown_ = -1;                 ///< the highlighted sentence, -1 for none
  std::optional<Span> shownWord_;  ///< the word in bold, if any
  int lastSpoken_ = -1;            ///< the latest sentence spoken, kept after a stop for previous/next
  bool paused_ = false;            ///< as the server last said
  bool scrollQueued_ = false;
};

}  // namespace kestrune::windows
