/*
 * Owns the program's windows and its socket to the server. The constructor makes the main window,
 * registers the app actions, watches the system style and opens the ServerChannel last; decoded
 * messages reach handle(), which routes each kind to its window. The Reader and Preferences are
 * made on first need, so handle() keeps the latest Reading and Settings to replay into them.
 * Everything a window sends goes through send(), which drops messages whenever there is no
 * channel.
 */
#include "WindowsApp.hpp"

#include "AppChrome.hpp"
#include "KestruneCommon/DesktopContract.hpp"

#ifndef KESTRUNE_VERSION
// Builds that do not define the version show an empty version in About.
#define KESTRUNE_VERSION ""
#endif

namespace kestrune::windows {

WindowsApp::WindowsApp(Glib::RefPtr<Gtk::Application> app, int fd) : app_(std::move(app)) {
  // Windows get this wrapper, not the channel. send() drops a message while channel_ is null,
  // which it is until the end of this constructor and after the destructor resets it.
  send_ = [this](const char* name, const nlohmann::json& value) { send(name, value); };
  main_ = std::make_unique<MainWindow>(send_, state_);
  app_->add_window(*main_);
  addActions();

  // Light, dark or high contrast as the system says: the highlight follows
  // once the new style is in place.
  AdwStyleManager* style = adw_style_manager_get_default();
  for (std::size_t i = 0; i < 2; ++i) {
    styleWatch_[i] = g_signal_connect(
        style, i == 0 ? "notify::dark" : "notify::high-contrast", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
          Glib::signal_idle().connect_once([self] {
            if (auto& reader = static_cast<WindowsApp*>(self)->reader_) reader->followTheme();
          });
        }),
        this);
  }

  // Without the hold, the application would quit whenever no window is open; the channel's close
  // callback quits it instead.
  app_->hold();  // no window need be open: the socket keeps the program
  channel_ = std::make_unique<ServerChannel>(
      fd, [this](Incoming message) { handle(std::move(message)); }, [this] { app_->quit(); });
}

WindowsApp::~WindowsApp() {
  // Disconnected first, so a style change during teardown cannot call into this object.
  for (gulong id : styleWatch_) g_signal_handler_disconnect(adw_style_manager_get_default(), id);
  state_.save();
  // The channel goes before the windows are removed, so no message reaches a window on its way
  // out. The shortcuts window is held by a raw pointer, so it is destroyed by hand.
  channel_.reset();
  if (shortcuts_ != nullptr) {
    app_->remove_window(*shortcuts_);
    gtk_window_destroy(GTK_WINDOW(shortcuts_->gobj()));
  }
  if (preferences_) app_->remove_window(preferences_->window());
  if (reader_) app_->remove_window(*reader_);
  app_->remove_window(*main_);
}

ReaderWindow& WindowsApp::reader() {
  if (!reader_) {
    reader_ = std::make_unique<ReaderWindow>(send_, state_);
    app_->add_window(*reader_);
    // Replays the latest Reading the server sent before the Reader existed.
    if (reading_) reader_->showReading(*reading_);
  }
  return *reader_;
}

void WindowsApp::showPreferences() {
  if (!preferences_) {
    preferences_ = std::make_unique<PreferencesWindow>(send_);
    app_->add_window(preferences_->window());
    if (settings_) preferences_->showSettings(*settings_);
  }
  Gtk::Window* parent = app_->get_active_window();
  // Preferences attach to the active window, except when that window is Preferences itself or
  // hidden; then they attach to the main window.
  if (parent == nullptr || parent == &preferences_->window() || !parent->get_visible()) parent = main_.get();
  preferences_->present(parent);
}

void WindowsApp::showShortcuts() {
  if (shortcuts_ == nullptr) {
    shortcuts_ = &makeShortcutsWindow();
    shortcuts_->set_hide_on_close(true);
    shortcuts_->set_title("Keyboard Shortcuts");
    app_->add_window(*shortcuts_);
  }
  if (Gtk::Window* parent = app_->get_active_window(); parent != nullptr && parent != shortcuts_)
    shortcuts_->set_transient_for(*parent);
  shortcuts_->present();
}

void WindowsApp::addActions() {
  app_->add_action("preferences", [this] { showPreferences(); });
  app_->add_action("shortcuts", [this] { showShortcuts(); });
  app_->add_action("about", [this] { showAbout(); });
  app_->add_action("quit", [this] { quit(); });
  app_->set_accels_for_action("app.preferences", {"<Control>comma"});
  app_->set_accels_for_action("app.quit", {"<Control>q"});
  app_->set_accels_for_action("app.shortcuts", {"<Control>question"});
  // The win. accelerators take effect in whichever window defines those actions; the app only
  // binds the keys.
  app_->set_accels_for_action("window.close", {"<Control>w"});
  app_->set_accels_for_action("win.text-larger", {"<Control>plus", "<Control>equal", "<Control>KP_Add"});
  app_->set_accels_for_action("win.text-smaller", {"<Control>minus", "<Control>KP_Subtract"});
  app_->set_accels_for_action("win.text-normal", {"<Control>0", "<Control>KP_0"});
}

void WindowsApp::showMain(const std::optional<std::string>& token) {
  // The token lets the desktop finish the startup notification of the activation that asked for
  // the window.
  if (token) gtk_window_set_startup_id(GTK_WINDOW(main_->gobj()), token->c_str());
  main_->present();
}

void WindowsApp::showAbout() {
  GtkWidget* about = adw_about_window_new();
  AdwAboutWindow* a = ADW_ABOUT_WINDOW(about);
  adw_about_window_set_application_name(a, "Kestrune");
  adw_about_window_set_application_icon(a, desktop::applicationId);
  adw_about_window_set_developer_name(a, "Kestrune developers");
  adw_about_window_set_version(a, KESTRUNE_VERSION);
  adw_about_window_set_comments(a, "Reads text aloud and makes audiobooks with offline voices, for people and "
                                   "for AI clients.");
  if (Gtk::Window* parent = app_->get_active_window()) gtk_window_set_transient_for(GTK_WINDOW(about), parent->gobj());
  gtk_window_set_modal(GTK_WINDOW(about), TRUE);
  gtk_window_present(GTK_WINDOW(about));  // destroyed when closed
}

void WindowsApp::quit() {
  // The windows go; the server serves on, and the menu entry brings them back.
  if (reader_ && reader_->get_visible()) send(desktop::readerClosedMessage, nlohmann::json::object());
  if (channel_) channel_->flush();
  app_->quit();
}

void WindowsApp::send(const char* name, const nlohmann::json& value) {
  if (channel_) channel_->send(name, value);
}

void WindowsApp::handle(Incoming message) {
  std::visit(
      [this](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, ReaderText>) {
          reader().showText(m);
        } else if constexpr (std::is_same_v<T, Position>) {
          // A Position that arrives before the Reader exists is dropped; only the Reading is kept
          // for later.
          if (reader_) reader_->showPosition(m);
        } else if constexpr (std::is_same_v<T, Reading>) {
          reading_ = m;
          if (reader_) reader_->showReading(m);
        } else if constexpr (std::is_same_v<T, Speech>) {
          main_->showSpeech(m);
        } else if constexpr (std::is_same_v<T, Renders>) {
          main_->showRenders(m);
        } else if constexpr (std::is_same_v<T, Settings>) {
          // Shown before the move, while m still holds the values.
          if (preferences_) preferences_->showSettings(m);
          settings_ = std::move(m);
        } else if constexpr (std::is_same_v<T, Show>) {
          showMain(m.token);
        } else if constexpr (std::is_same_v<T, Notice>) {
          main_->showNotice(m.sentence);
          if (preferences_) preferences_->showNotice(m.sentence);
        }
      },
      message);
}

}  // namespace kestrune::windows
