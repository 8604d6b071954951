#include "ReaderWindow.hpp"

#include <algorithm>
#include <utility>
#include <cmath>
#include <cstdio>

#include "Accessible.hpp"
#include "AppChrome.hpp"
#include "KestruneCommon/DesktopContract.hpp"
#include "KestruneCommon/WireContract.hpp"

namespace kestrune::windows {

using namespace kestrune::desktop;

namespace {

/// Lines are kept near this many characters, however wide the window.
constexpr int lineCharacters = 75;
constexpr double smallestText = 0.6;
constexpr double largestText = 2.5;
constexpr double textStep = 1.1;

/// `c` drawn over the opaque `under`.
Rgb over(const Gdk::RGBA& c, const Rgb& under) {
  return mix(under, Rgb{c.get_red(), c.get_green(), c.get_blue()}, c.get_alpha());
}

Gdk::RGBA rgba(const Rgb& c) {
  Gdk::RGBA out;
  out.set_rgba(c.r, c.g, c.b, 1.0);
  return out;
}

Gtk::Button& iconButton(const char* icon, const char* name) {
  auto& button = *Gtk::make_managed<Gtk::Button>();
  button.set_icon_name(icon);
  button.set_tooltip_text(name);
  setAccessibleLabel(button, name);
  return button;
}

/// "1×", "1.25×": the speed as the button shows it.
std::string speedText(double speed) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", speed);
  std::string shown = text;
  while (shown.back() == '0') shown.pop_back();
  if (shown.back() == '.') shown.pop_back();
  return shown + "×";
}

/// Keys typed into an entry, or moving through a menu, are theirs.
bool keysBelongTo(Gtk::Widget* focus) {
  for (Gtk::Widget* w = focus; w != nullptr; w = w->get_parent())
    if (GTK_IS_EDITABLE(w->gobj()) || GTK_IS_POPOVER(w->gobj())) return true;
  return false;
}

}  // namespace

ReaderWindow::ReaderWindow(SendToServer send, WindowState& state) : send_(std::move(send)), state_(state) {
  set_title("Reader");
  set_size_request(360, 300);
  rememberSize(*this, state, "reader", {720, 640});
  set_hide_on_close(true);
  set_titlebar(buildHeader());
  auto& layout = *Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  layout.append(buildText());
  layout.append(buildControls());
  set_child(layout);
  buildActions();

  // Before the focused widget sees them: Space plays even on a focused button.
  auto keys = Gtk::EventControllerKey::create();
  keys->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
  keys->signal_key_pressed().connect(
      [this](guint key, guint, Gdk::ModifierType state) { return keyPressed(key, state); }, false);
  add_controller(keys);

  signal_close_request().connect(
      [this] {
        send_(readerClosedMessage, nlohmann::json::object());
        return false;  // hidden, not destroyed: the next text reuses it
      },
      false);
  signal_realize().connect([this] { followTheme(); });
  view_.signal_map().connect([this] {
    if (charWidthAtNormalSize_ > 0) return;
    const auto context = view_.get_pango_context();
    const auto metrics = context->get_metrics(context->get_font_description());
    charWidthAtNormalSize_ = metrics.get_approximate_char_width() / double(PANGO_SCALE) / textScale_;
    clampLines();
  });
  setTextScale(state.textScale());
}

Gtk::Widget& ReaderWindow::buildHeader() {
  auto& header = *Gtk::make_managed<Gtk::HeaderBar>();
  GtkWidget* title = adw_window_title_new("Reader", "Stopped");
  title_ = ADW_WINDOW_TITLE(title);
  header.set_title_widget(adopt(title));

  auto textSize = Gio::Menu::create();
  textSize->append("_Larger Text", "win.text-larger");
  textSize->append("_Smaller Text", "win.text-smaller");
  textSize->append("_Normal Text Size", "win.text-normal");
  header.pack_end(primaryMenu(textSize));

  auto& speedBox = *Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
  speedBox.set_margin(6);
  speedBox.append(*Gtk::make_managed<Gtk::Label>("Speed"));
  speed_.set_range(wire::minimumSpeed, wire::maximumSpeed);
  speed_.set_increments(0.05, 0.25);
  speed_.set_digits(2);
  speed_.set_value(1.0);
  setAccessibleLabel(speed_, "Speed");
  speedBox.append(speed_);
  auto& popover = *Gtk::make_managed<Gtk::Popover>();
  popover.set_child(speedBox);
  speedButton_.set_popover(popover);
  speedButton_.set_label(speedText(1.0));
  speedButton_.set_tooltip_text("Reading Speed");
  nameMenuButton(speedButton_, "Reading speed");
  header.pack_end(speedButton_);

  speedChanged_ = speed_.signal_value_changed().connect([this] {
    // Two decimals, as shown: the steps of 0.05 add up binary fractions.
    const double speed = std::round(speed_.get_value() * 100.0) / 100.0;
    speedButton_.set_label(speedText(speed));
    send_(speedMessage, speed);
  });
  return header;
}

Gtk::Widget& ReaderWindow::buildControls() {
  auto& bar = *Gtk::make_managed<Gtk::ActionBar>();
  auto& box = *Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
  auto& previousParagraph = iconButton("media-skip-backward-symbolic", "Previous paragraph");
  auto& previousSentence = iconButton("media-seek-backward-symbolic", "Previous sentence");
  auto& stop = iconButton("media-playback-stop-symbolic", "Stop");
  auto& nextSentence = iconButton("media-seek-forward-symbolic", "Next sentence");
  auto& nextParagraph = iconButton("media-skip-forward-symbolic", "Next paragraph");
  play_.set_icon_name("media-playback-start-symbolic");
  play_.set_tooltip_text("Play");
  setAccessibleLabel(play_, "Play");
  play_.add_css_class("circular");
  play_.add_css_class("suggested-action");
  for (Gtk::Button* b : {&previousParagraph, &previousSentence, &play_, &stop, &nextSentence, &nextParagraph})
    box.append(*b);
  bar.set_center_widget(box);

  previousParagraph.signal_clicked().connect([this] { stepParagraph(-1); });
  previousSentence.signal_clicked().connect([this] { stepSentence(-1); });
  play_.signal_clicked().connect([this] { playOrPause(); });
  stop.signal_clicked().connect([this] { send_(stopMessage, nlohmann::json::object()); });
  nextSentence.signal_clicked().connect([this] { stepSentence(1); });
  nextParagraph.signal_clicked().connect([this] { stepParagraph(1); });
  return bar;
}

Gtk::Widget& ReaderWindow::buildText() {
  view_.set_editable(false);
  view_.set_cursor_visible(false);
  view_.set_wrap_mode(Gtk::WrapMode::WORD_CHAR);
  view_.set_left_margin(18);
  view_.set_right_margin(18);
  view_.set_top_margin(18);
  view_.set_bottom_margin(18);
  view_.set_pixels_below_lines(2);
  view_.add_css_class("reader-text");
  // Deprecated from GTK 4.10 on; 4.8 has no other way to give one widget its own style.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  view_.get_style_context()->add_provider(textSize_, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  G_GNUC_END_IGNORE_DEPRECATIONS
  setAccessibleLabel(view_, "Text being read");

  GtkWidget* clamp = adw_clamp_scrollable_new();
  clamp_ = ADW_CLAMP_SCROLLABLE(clamp);
  adw_clamp_scrollable_set_child(clamp_, GTK_WIDGET(view_.gobj()));
  scroller_.set_child(adopt(clamp));
  scroller_.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  scroller_.set_vexpand(true);

  back_.set_label("Back to Current");
  setAccessibleLabel(back_, "Back to current");
  back_.set_tooltip_text("Follow the reading again");
  back_.add_css_class("pill");
  back_.add_css_class("osd");
  back_.set_halign(Gtk::Align::CENTER);
  back_.set_valign(Gtk::Align::END);
  back_.set_margin_bottom(18);
  back_.set_visible(false);
  back_.signal_clicked().connect([this] { keepInView(true); });
  auto& overlay = *Gtk::make_managed<Gtk::Overlay>();
  overlay.set_child(scroller_);
  overlay.add_overlay(back_);

  buffer_ = view_.get_buffer();
  // Colours only: a tag that changed weight or size would re-wrap the lines.
  sentenceTag_ = buffer_->create_tag("sentence");
  wordTag_ = buffer_->create_tag("word");
  sentenceMark_ = buffer_->create_mark("spoken", buffer_->begin(), true);

  // A plain click only focuses or selects; the text's menu reads from where
  // it was opened.
  auto menu = Gio::Menu::create();
  menu->append("_Read from Here", "win.read-from-here");
  view_.set_extra_menu(menu);
  auto rightClick = Gtk::GestureClick::create();
  rightClick->set_button(GDK_BUTTON_SECONDARY);
  rightClick->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
  rightClick->signal_pressed().connect([this](int, double x, double y) {
    int bx = 0, by = 0;
    view_.window_to_buffer_coords(Gtk::TextWindowType::WIDGET, static_cast<int>(x), static_cast<int>(y), bx, by);
    Gtk::TextIter at;
    contextOffset_.reset();
    if (view_.get_iter_at_location(at, bx, by)) contextOffset_ = at.get_offset();
  });
  view_.add_controller(rightClick);

  // The view moves for many reasons (a new sentence, a text laid out, a
  // resize); only the user's own scrolling takes it away from the reading.
  auto wheel = Gtk::EventControllerScroll::create();
  wheel->set_flags(Gtk::EventControllerScroll::Flags::VERTICAL | Gtk::EventControllerScroll::Flags::KINETIC);
  wheel->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
  wheel->signal_scroll().connect(
      [this](double, double) {
        userScrolling();
        return false;
      },
      false);
  wheel->signal_decelerate().connect([this](double, double) { userScrolling(); });
  scroller_.add_controller(wheel);
  auto drag = Gtk::GestureClick::create();
  drag->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
  drag->signal_pressed().connect([this](int, double, double) { userScrolling(); });
  scroller_.get_vscrollbar()->add_controller(drag);
  scroller_.get_vadjustment()->signal_value_changed().connect([this] { scrolled(); });
  return overlay;
}

void ReaderWindow::buildActions() {
  add_action("read-from-here", [this] { readFromHere(); });
  add_action("text-larger", [this] { setTextScale(textScale_ * textStep); });
  add_action("text-smaller", [this] { setTextScale(textScale_ / textStep); });
  add_action("text-normal", [this] { setTextScale(1.0); });
}

bool ReaderWindow::keyPressed(guint key, Gdk::ModifierType state) {
  if (key != GDK_KEY_Menu) contextOffset_.reset();  // a menu opened from the keyboard reads from the caret
  if (key == GDK_KEY_Page_Up || key == GDK_KEY_Page_Down || key == GDK_KEY_Home || key == GDK_KEY_End) userScrolling();
  const auto modifiers = Gdk::ModifierType::CONTROL_MASK | Gdk::ModifierType::ALT_MASK |
                         Gdk::ModifierType::SUPER_MASK | Gdk::ModifierType::META_MASK;
  if ((state & modifiers) != Gdk::ModifierType{} || keysBelongTo(get_focus())) return false;
  switch (key) {
    case GDK_KEY_space:
    case GDK_KEY_KP_Space:
      playOrPause();
      return true;
    case GDK_KEY_Escape:
      send_(stopMessage, nlohmann::json::object());
      return true;
    case GDK_KEY_Left:
      stepSentence(-1);
      return true;
    case GDK_KEY_Right:
      stepSentence(1);
      return true;
    case GDK_KEY_Up:
      stepParagraph(-1);
      return true;
    case GDK_KEY_Down:
      stepParagraph(1);
      return true;
    default:
      return false;
  }
}

void ReaderWindow::playOrPause() {
  // Paused or stopped, the server reads on from where the reading stood.
  send_(pauseMessage, reading_ == ReadingState::playing);
}

void ReaderWindow::stepSentence(int delta) {
  if (plan_.count() == 0) return;
  if (delta < 0) readFrom(std::max(lastSpoken_ - 1, 0));
  else if (lastSpoken_ + 1 < plan_.count()) readFrom(lastSpoken_ + 1);
}

void ReaderWindow::stepParagraph(int delta) {
  if (plan_.count() == 0) return;
  readFrom(delta < 0 ? std::optional<int>(plan_.previousParagraph(std::max(lastSpoken_, 0)))
                     : plan_.nextParagraph(lastSpoken_));
}

void ReaderWindow::readFromHere() {
  const int offset = contextOffset_ ? *contextOffset_ : buffer_->get_insert()->get_iter().get_offset();
  contextOffset_.reset();
  readFrom(plan_.sentenceAt(offset));
}

void ReaderWindow::readFrom(std::optional<int> sentence) {
  if (sentence) send_(readFromMessage, *sentence);
}

void ReaderWindow::setTextScale(double scale) {
  textScale_ = std::clamp(scale, smallestText, largestText);
  textSize_->load_from_data(".reader-text { font-size: " + std::to_string(std::lround(textScale_ * 100)) + "%; }");
  state_.setTextScale(textScale_);
  clampLines();
}

void ReaderWindow::clampLines() {
  // The character width is measured once the view is styled (mapped), at the
  // text size of that moment; other sizes scale it.
  if (charWidthAtNormalSize_ <= 0) return;
  const int width = static_cast<int>(charWidthAtNormalSize_ * textScale_ * lineCharacters) +
                    view_.get_left_margin() + view_.get_right_margin();
  adw_clamp_scrollable_set_maximum_size(clamp_, width);
  adw_clamp_scrollable_set_tightening_threshold(clamp_, width);
  if (following_) keepInView(false);
}

void ReaderWindow::followTheme() {
  // The theme's named colours, as the view is styled now.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  const auto style = view_.get_style_context();
  Gdk::RGBA viewBackground("#ffffff"), viewText("#000000"), accent("#1c71d8");
  style->lookup_color("view_bg_color", viewBackground);
  style->lookup_color("view_fg_color", viewText);
  style->lookup_color("accent_bg_color", accent);
  G_GNUC_END_IGNORE_DEPRECATIONS
  const Rgb page = over(viewBackground, Rgb{1, 1, 1});
  const Highlight h = highlightColors(page, over(viewText, page), over(accent, page));
  sentenceTag_->property_background_rgba() = rgba(h.sentence);
  wordTag_->property_background_rgba() = rgba(h.word);
}

void ReaderWindow::showText(const ReaderText& reader) {
  shown_ = -1;
  shownWord_.reset();
  lastSpoken_ = -1;
  following_ = true;
  back_.set_visible(false);
  plan_ = SentencePlan(reader.text, reader.sentences);
  buffer_->set_text(reader.text);  // once: GTK lays out a long text lazily
  buffer_->move_mark(sentenceMark_, buffer_->begin());
  buffer_->place_cursor(buffer_->begin());
  setStatus("Stopped");
  present();
}

void ReaderWindow::setStatus(const std::string& status) { adw_window_title_set_subtitle(title_, status.c_str()); }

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

void ReaderWindow::nothingSpoken() {
  clearHighlight();
  setStatus("Stopped");
  // The next reading is followed again, from wherever it starts.
  following_ = true;
  back_.set_visible(false);
}

void ReaderWindow::clearWord() {
  if (shownWord_)
    buffer_->remove_tag(wordTag_, buffer_->get_iter_at_offset(shownWord_->start),
                        buffer_->get_iter_at_offset(shownWord_->end));
  shownWord_.reset();
}

void ReaderWindow::showPosition(const Position& position) {
  if (position.sentence < 0 || position.sentence >= plan_.count()) {
    nothingSpoken();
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
    // The caret marks the reading for screen readers and magnifiers; a
    // selection the user is making is left alone.
    if (!buffer_->get_has_selection()) buffer_->place_cursor(start);
    shown_ = position.sentence;
    lastSpoken_ = position.sentence;
    setStatus("Sentence " + std::to_string(shown_ + 1) + " of " + std::to_string(plan_.count()));
    keepInView(false);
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
  reading_ = reading.state;
  const bool playing = reading.state == ReadingState::playing;
  play_.set_icon_name(playing ? "media-playback-pause-symbolic" : "media-playback-start-symbolic");
  play_.set_tooltip_text(playing ? "Pause" : "Play");
  setAccessibleLabel(play_, playing ? "Pause" : "Play");
  if (reading.state == ReadingState::stopped) nothingSpoken();
  if (reading.speed) {
    speedChanged_.block();  // the server's own value is not sent back
    speed_.set_value(std::clamp(*reading.speed, wire::minimumSpeed, wire::maximumSpeed));
    speedButton_.set_label(speedText(speed_.get_value()));
    speedChanged_.unblock();
  }
}

bool ReaderWindow::sentenceVisible(int sentence, bool wholly) {
  const Span s = plan_[sentence];
  Gdk::Rectangle visible, first, last;
  view_.get_visible_rect(visible);
  view_.get_iter_location(buffer_->get_iter_at_offset(s.start), first);
  view_.get_iter_location(buffer_->get_iter_at_offset(s.end), last);
  const int top = visible.get_y();
  const int bottom = visible.get_y() + visible.get_height();
  if (wholly) return first.get_y() >= top && last.get_y() + last.get_height() <= bottom;
  return first.get_y() < bottom && last.get_y() + last.get_height() > top;
}

void ReaderWindow::keepInView(bool back) {
  if (back) {
    following_ = true;
    back_.set_visible(false);
    forceScroll_ = true;  // far-off lines may not be laid out: where they seem to be is a guess
  }
  // Decided in a low-priority idle callback: just after a buffer change, or
  // before the view's first allocation, its geometry has not settled and GTK
  // drops a scroll. Only a sentence not wholly visible scrolls, and then to a
  // quarter down the view, so the text moves by screenfuls.
  if (!following_ || scrollQueued_) return;
  scrollQueued_ = true;
  Glib::signal_idle().connect_once([this] { scrollToSpoken(); }, Glib::PRIORITY_LOW);
}

void ReaderWindow::scrollToSpoken() {
  Gdk::Rectangle visible;
  view_.get_visible_rect(visible);
  if (visible.get_height() <= 0 && get_visible()) {
    // Not laid out yet (just shown or resized): once it is.
    Glib::signal_timeout().connect_once([this] { scrollToSpoken(); }, 50);
    return;
  }
  scrollQueued_ = false;
  const bool force = std::exchange(forceScroll_, false);
  if (shown_ >= 0 && following_ && visible.get_height() > 0 && (force || !sentenceVisible(shown_, true))) {
    view_.scroll_to(sentenceMark_, 0.0, 0.0, 0.25);
    view_.queue_allocate();  // the scroll to a mark is done at the view's next allocation
  }
}

void ReaderWindow::userScrolling() {
  if (userScrolling_) return;
  userScrolling_ = true;
  // The view moves in the same turn of the main loop as the input, or while
  // a drag or a fling goes on; once things are idle again, it is ours.
  Glib::signal_idle().connect_once([this] { userScrolling_ = false; }, Glib::PRIORITY_LOW);
}

void ReaderWindow::scrolled() {
  // The user scrolled the spoken sentence out of sight: the view stays where
  // they took it until they come back to it, or ask to.
  Gdk::Rectangle visible;
  view_.get_visible_rect(visible);
  if (!userScrolling_ || shown_ < 0 || visible.get_height() <= 0) return;
  following_ = sentenceVisible(shown_, false);
  back_.set_visible(!following_);
}

}  // namespace kestrune::windows
