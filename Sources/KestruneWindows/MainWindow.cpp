/*
 * Builds the main window's widget tree once, in the constructor; after that, the show methods only
 * change label texts, render rows and toasts as decoded server state arrives. The Stop button
 * writes through the SendToServer callback it was given. Render rows are recreated whole on every
 * update and tracked in renderRows_, so the next update removes exactly those rows. The
 * placeholder label stays in the box and is only hidden or shown.
 */
#include "MainWindow.hpp"

#include "Accessible.hpp"
#include "AppChrome.hpp"
#include "KestruneCommon/DesktopContract.hpp"
#include "RenderProgress.hpp"

namespace kestrune::windows {

MainWindow::MainWindow(SendToServer send, WindowState& state) : send_(std::move(send)) {
  set_title("Kestrune");
  set_size_request(360, 240);
  rememberSize(*this, state, "main", {520, 400});
  // Closing hides the window instead of destroying it, so the same object can be shown again.
  set_hide_on_close(true);

  auto& header = *Gtk::make_managed<Gtk::HeaderBar>();
  header.pack_end(primaryMenu());
  set_titlebar(header);

  auto& layout = *Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);
  layout.set_margin(18);
  auto& rendersHeading = *Gtk::make_managed<Gtk::Label>("Audiobook renders");
  for (Gtk::Label* label : {&speaking_, &queued_, &rendersHeading, &noRenders_}) {
    label->set_xalign(0);
    label->set_wrap(true);
  }
  // The now-speaking line stays on one line and is cut at its end, rather than wrapping like the
  // other labels set up above.
  speaking_.set_ellipsize(Pango::EllipsizeMode::END);
  speaking_.set_wrap(false);
  speaking_.add_css_class("heading");
  queued_.add_css_class("dim-label");
  rendersHeading.add_css_class("heading");
  noRenders_.add_css_class("dim-label");

  auto* speechRow = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
  auto* speechText = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
  speechText->set_hexpand(true);
  speechText->append(speaking_);
  speechText->append(queued_);
  speechRow->append(*speechText);
  stop_.set_icon_name("media-playback-stop-symbolic");
  stop_.set_tooltip_text("Stop all speech");
  setAccessibleLabel(stop_, "Stop");
  stop_.add_css_class("circular");
  stop_.set_valign(Gtk::Align::CENTER);
  speechRow->append(stop_);
  layout.append(*speechRow);
  layout.append(rendersHeading);
  renders_.append(noRenders_);
  layout.append(renders_);

  auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroller->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  scroller->set_child(layout);
  scroller->set_vexpand(true);
  // The toast overlay wraps the scroller, so showNotice's toasts float over the whole content.
  GtkWidget* overlay = adw_toast_overlay_new();
  toasts_ = ADW_TOAST_OVERLAY(overlay);
  adw_toast_overlay_set_child(toasts_, GTK_WIDGET(scroller->gobj()));
  set_child(adopt(overlay));

  stop_.signal_clicked().connect([this] { send_(desktop::stopSpeechMessage, nlohmann::json::object()); });
}

void MainWindow::showSpeech(const Speech& speech) {
  speaking_.set_text(speech.now ? "Speaking: " + *speech.now : "Nothing is speaking");
  queued_.set_text("Queued: " + std::to_string(speech.queued));
}

void MainWindow::showRenders(const Renders& renders) {
  for (Gtk::Widget* row : renderRows_) renders_.remove(*row);  // which ends it
  renderRows_.clear();
  // The placeholder shows only for an empty list.
  noRenders_.set_visible(renders.empty());
  for (const Render& render : renders) {
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
    auto* title = Gtk::make_managed<Gtk::Label>(render.book + " → " + render.output);
    title->set_xalign(0);
    // Ellipsized in the middle, so both the book's start and the output's end stay visible.
    title->set_ellipsize(Pango::EllipsizeMode::MIDDLE);
    auto* bar = Gtk::make_managed<Gtk::ProgressBar>();
    // The bar keeps its initial fraction when renderFraction yields none for the progress text.
    if (const auto fraction = renderFraction(render.progress)) bar->set_fraction(*fraction);
    auto* progress = Gtk::make_managed<Gtk::Label>(render.progress);
    progress->set_xalign(0);
    progress->add_css_class("dim-label");
    row->append(*title);
    row->append(*bar);
    row->append(*progress);
    renders_.append(*row);
    renderRows_.push_back(row);
  }
}

void MainWindow::showNotice(const std::string& sentence) {
  // An empty sentence shows no toast.
  if (!sentence.empty()) adw_toast_overlay_add_toast(toasts_, makeToast(sentence));
}

}  // namespace kestrune::windows
