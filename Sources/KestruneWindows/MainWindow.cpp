#include "MainWindow.hpp"

#include "RenderProgress.hpp"
#include "desktop/DesktopProtocol.hpp"

namespace kestrune::windows {

MainWindow::MainWindow(SendToServer send, std::function<void()> openSettings) : send_(std::move(send)) {
  set_title("Kestrune");
  set_default_size(520, 360);
  set_hide_on_close(true);
  layout_.set_margin(12);

  for (Gtk::Label* label : {&speaking_, &queued_, &rendersHeading_, &noRenders_, &notice_}) {
    label->set_xalign(0);
    label->set_wrap(true);
  }
  speaking_.set_ellipsize(Pango::EllipsizeMode::END);
  speaking_.set_wrap(false);
  rendersHeading_.set_markup("<b>Audiobook renders</b>");
  notice_.set_visible(false);

  auto* speechRow = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
  auto* speechText = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
  speechText->set_hexpand(true);
  speechText->append(speaking_);
  speechText->append(queued_);
  speechRow->append(*speechText);
  stop_.set_valign(Gtk::Align::CENTER);
  speechRow->append(stop_);
  layout_.append(*speechRow);
  layout_.append(rendersHeading_);
  renders_.append(noRenders_);
  layout_.append(renders_);
  auto* spacer = Gtk::make_managed<Gtk::Box>();
  spacer->set_vexpand(true);
  layout_.append(*spacer);
  layout_.append(notice_);
  settings_.set_halign(Gtk::Align::END);
  layout_.append(settings_);
  set_child(layout_);

  stop_.signal_clicked().connect([this] { send_(desktop::stopSpeechMessage, nlohmann::json::object()); });
  settings_.signal_clicked().connect(std::move(openSettings));
}

void MainWindow::showSpeech(const Speech& speech) {
  speaking_.set_text(speech.now ? "Speaking: " + *speech.now : "Nothing is speaking");
  queued_.set_text("Queued: " + std::to_string(speech.queued));
}

void MainWindow::showRenders(const Renders& renders) {
  for (auto& row : renderRows_) renders_.remove(*row);
  renderRows_.clear();
  noRenders_.set_visible(renders.empty());
  for (const Render& render : renders) {
    auto row = std::make_unique<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
    auto* title = Gtk::make_managed<Gtk::Label>(render.book + " → " + render.output);
    title->set_xalign(0);
    title->set_ellipsize(Pango::EllipsizeMode::MIDDLE);
    auto* bar = Gtk::make_managed<Gtk::ProgressBar>();
    if (const auto fraction = renderFraction(render.progress)) bar->set_fraction(*fraction);
    auto* progress = Gtk::make_managed<Gtk::Label>(render.progress);
    progress->set_xalign(0);
    progress->add_css_class("dim-label");
    row->append(*title);
    row->append(*bar);
    row->append(*progress);
    renders_.append(*row);
    renderRows_.push_back(std::move(row));
  }
}

void MainWindow::showNotice(const std::string& sentence) {
  notice_.set_text(sentence);
  notice_.set_visible(!sentence.empty());
}

}  // namespace kestrune::windows
