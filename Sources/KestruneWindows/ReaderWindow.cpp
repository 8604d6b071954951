#include "ReaderWindow.hpp"

#include <algorithm>
#include <cmath>

#include "Accessible.hpp"
#include "KestruneCommon/WireContract.hpp"
#include "desktop/DesktopProtocol.hpp"

namespace kestrune::windows {

using namespace kestrune::desktop;

ReaderWindow::ReaderWindow(SendToServer send) : send_(std::move(send)) {
  set_title("Reader");
  set_default_size(900, 650);
  set_hide_on_close(true);

  auto* bar = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
  bar->set_margin(6);
  buildControls(*bar);
  layout_.append(*bar);

  view_.set_editable(false);
  view_.set_cursor_visible(false);
  view_.set_wrap_mode(Gtk::WrapMode::WORD_CHAR);
  view_.set_left_margin(12);
  view_.set_right_margin(12);
  view_.set_top_margin(6);
  view_.set_bottom_margin(6);
  setAccessibleLabel(view_, "Text being read");
  scroller_.set_child(view_);
  scroller_.set_vexpand(true);
  layout_.append(scroller_);
  status_.set_xalign(0);
  status_.set_margin(6);
  layout_.append(status_);
  set_child(layout_);

  buffer_ = view_.get_buffer();
  sentenceTag_ = buffer_->create_tag("sentence");
  sentenceTag_->property_background() = "#fff3a0";
  wordTag_ = buffer_->create_tag("word");
  wordTag_->property_background() = "#f5b942";
  wordTag_->property_weight() = Pango::Weight::BOLD;
  sentenceMark_ = buffer_->create_mark("spoken", buffer_->begin(), true);

  // On release, so that a drag still selects text without moving the reading.
  auto click = Gtk::GestureClick::create();
  click->signal_released().connect([this](int, double x, double y) { onTextReleased(x, y); });
  view_.add_controller(click);

  signal_close_request().connect(
      [this] {
        send_(readerClosedMessage, nlohmann::json::object());
        return false;  // hidden, not destroyed: the next text reuses it
      },
      false);
}

void ReaderWindow::buildControls(Gtk::Box& bar) {
  for (Gtk::Widget* w : std::initializer_list<Gtk::Widget*>{&previousParagraph_, &previousSentence_, &pause_,
                                                            &stop_, &nextSentence_, &nextParagraph_})
    bar.append(*w);
  speedLabel_.set_margin_start(12);
  bar.append(speedLabel_);
  speed_.set_range(wire::minimumSpeed, wire::maximumSpeed);
  speed_.set_increments(0.05, 0.25);
  speed_.set_digits(2);
  speed_.set_value(1.0);
  setAccessibleLabel(speed_, "Speed");
  bar.append(speed_);

  previousParagraph_.signal_clicked().connect([this] {
    if (plan_.count() > 0) readFrom(plan_.previousParagraph(std::max(lastSpoken_, 0)));
  });
  previousSentence_.signal_clicked().connect([this] {
    if (plan_.count() > 0) readFrom(std::max(lastSpoken_ - 1, 0));
  });
  nextSentence_.signal_clicked().connect([this] {
    if (lastSpoken_ + 1 < plan_.count()) readFrom(lastSpoken_ + 1);
  });
  nextParagraph_.signal_clicked().connect([this] {
    if (plan_.count() > 0) readFrom(plan_.nextParagraph(lastSpoken_));
  });
  pause_.signal_clicked().connect([this] { send_(pauseMessage, !paused_); });
  stop_.signal_clicked().connect([this] { send_(stopMessage, nlohmann::json::object()); });
  speedChanged_ = speed_.signal_value_changed().connect([this] {
    // Two decimals, as shown: the steps of 0.05 add up binary fractions.
    send_(speedMessage, std::round(speed_.get_value() * 100.0) / 100.0);
  });
}

void ReaderWindow::readFrom(std::optional<int> sentence) {
  if (sentence) send_(readFromMessage, *sentence);
}

void ReaderWindow::showText(const ReaderText& reader) {
  shown_ = -1;
  shownWord_.reset();
  lastSpoken_ = -1;
  plan_ = SentencePlan(reader.text, reader.sentences);
  buffer_->set_text(reader.text);  // once: GTK lays out a long text lazily
  buffer_->move_mark(sentenceMark_, buffer_->begin());
  status_.set_text("Stopped");
  present();
}

void ReaderWindow::clearHighlight() {
  // Only where the tags are: removing them over the whole text would make GTK
  // lay out all of it again.
  clearWord();
  if (shown_ >= 0) {
    const Span old = plan_[shown_];
    buffer_->remove_tag(sentenceTag_, buffer_->get_iter_at_offset(old.start), buffer_->get_iter_at_offset(old.end));
  }
  shown_ = -1;
}

void ReaderWindow::clearWord() {
  if (shownWord_)
    buffer_->remove_tag(wordTag_, buffer_->get_iter_at_offset(shownWord_->start),
                        buffer_->get_iter_at_offset(shownWord_->end));
  shownWord_.reset();
}

void ReaderWindow::showPosition(const Position& position) {
  if (position.sentence < 0 || position.sentence >= plan_.count()) {
    clearHighlight();
    status_.set_text("Stopped");
    return;
  }
  const Span sentence = plan_[position.sentence];
  if (position.sentence == shown_) {
    clearWord();  // the next word of the same sentence: the sentence stays as it is
  } else {
    clearHighlight();
    const auto start = buffer_->get_iter_at_offset(sentence.start);
    buffer_->apply_tag(sentenceTag_, start, buffer_->get_iter_at_offset(sentence.end));
    buffer_->move_mark(sentenceMark_, start);
    shown_ = position.sentence;
    lastSpoken_ = position.sentence;
    status_.set_text("Sentence " + std::to_string(shown_ + 1) + " of " + std::to_string(plan_.count()));
    keepInView();
  }
  if (position.word) {
    // The word is shown only where it lies inside its sentence.
    const Span word{std::max(position.word->start, sentence.start), std::min(position.word->end, sentence.end)};
    if (word.start < word.end) {
      buffer_->apply_tag(wordTag_, buffer_->get_iter_at_offset(word.start), buffer_->get_iter_at_offset(word.end));
      shownWord_ = word;
    }
  }
}

void ReaderWindow::showReading(const Reading& reading) {
  paused_ = reading.state == ReadingState::paused;
  pause_.set_label(paused_ ? "Resume" : "Pause");
  if (reading.state == ReadingState::stopped) {
    clearHighlight();
    status_.set_text("Stopped");
  }
  if (reading.speed) {
    speedChanged_.block();  // the server's own value is not sent back
    speed_.set_value(std::clamp(*reading.speed, wire::minimumSpeed, wire::maximumSpeed));
    speedChanged_.unblock();
  }
}

void ReaderWindow::keepInView() {
  // Decided in a low-priority idle callback: just after a buffer change, or
  // before the view's first allocation, its geometry has not settled and GTK
  // drops a scroll. Only a sentence not wholly visible scrolls, and then to a
  // quarter down the view, so the text moves by screenfuls.
  if (scrollQueued_) return;
  scrollQueued_ = true;
  Glib::signal_idle().connect_once(
      [this] {
        scrollQueued_ = false;
        if (shown_ < 0) return;
        const Span s = plan_[shown_];
        Gdk::Rectangle visible, first, last;
        view_.get_visible_rect(visible);
        view_.get_iter_location(buffer_->get_iter_at_offset(s.start), first);
        view_.get_iter_location(buffer_->get_iter_at_offset(s.end), last);
        const bool inside = visible.get_height() > 0 && first.get_y() >= visible.get_y() &&
                            last.get_y() + last.get_height() <= visible.get_y() + visible.get_height();
        if (!inside) view_.scroll_to(sentenceMark_, 0.0, 0.0, 0.25);
      },
      Glib::PRIORITY_LOW);
}

void ReaderWindow::onTextReleased(double x, double y) {
  if (buffer_->get_has_selection()) return;  // the user selected text
  int bx = 0, by = 0;
  view_.window_to_buffer_coords(Gtk::TextWindowType::WIDGET, static_cast<int>(x), static_cast<int>(y), bx, by);
  Gtk::TextIter at;
  if (!view_.get_iter_at_location(at, bx, by)) return;  // beside the text, not on it
  readFrom(plan_.sentenceAt(at.get_offset()));
}

}  // namespace kestrune::windows
