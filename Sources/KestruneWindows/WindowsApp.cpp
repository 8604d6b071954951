#include "WindowsApp.hpp"

namespace kestrune::windows {

WindowsApp::WindowsApp(Glib::RefPtr<Gtk::Application> app, int fd, bool showMain) : app_(std::move(app)) {
  const SendToServer send = [this](const char* name, const nlohmann::json& value) { this->send(name, value); };
  reader_ = std::make_unique<ReaderWindow>(send);
  settings_ = std::make_unique<SettingsWindow>(send);
  main_ = std::make_unique<MainWindow>(send, [this] { settings_->present(); });
  for (Gtk::Window* w : std::initializer_list<Gtk::Window*>{reader_.get(), settings_.get(), main_.get()})
    app_->add_window(*w);
  app_->hold();  // no window need be open: the socket keeps the program
  channel_ = std::make_unique<ServerChannel>(
      fd, [this](Incoming message) { handle(std::move(message)); }, [this] { app_->quit(); });
  if (showMain) main_->present();
}

WindowsApp::~WindowsApp() {
  channel_.reset();
  for (Gtk::Window* w : std::initializer_list<Gtk::Window*>{reader_.get(), settings_.get(), main_.get()})
    app_->remove_window(*w);
}

void WindowsApp::send(const char* name, const nlohmann::json& value) {
  if (channel_) channel_->send(name, value);
}

void WindowsApp::handle(Incoming message) {
  std::visit(
      [this](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, ReaderText>) reader_->showText(m);
        else if constexpr (std::is_same_v<T, Position>) reader_->showPosition(m);
        else if constexpr (std::is_same_v<T, Reading>) reader_->showReading(m);
        else if constexpr (std::is_same_v<T, Speech>) main_->showSpeech(m);
        else if constexpr (std::is_same_v<T, Renders>) main_->showRenders(m);
        else if constexpr (std::is_same_v<T, Settings>) settings_->showSettings(m);
        else if constexpr (std::is_same_v<T, Show>) main_->present();
        else if constexpr (std::is_same_v<T, Notice>) {
          main_->showNotice(m.sentence);
          settings_->showNotice(m.sentence);
        }
      },
      message);
}

}  // namespace kestrune::windows
