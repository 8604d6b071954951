// The running program: the windows and the socket, with each message from
// the server handed to the window that shows it, and the app's actions
// (Preferences, About, Quit) and keyboard shortcuts.
#pragma once

#include <memory>

#include <gtkmm.h>

#include "MainWindow.hpp"
#include "PreferencesWindow.hpp"
#include "ReaderWindow.hpp"
#include "ServerChannel.hpp"
#include "WindowState.hpp"

namespace kestrune::windows {

class WindowsApp {
 public:
  /// Made once `app` has started (gtkmm widgets need it). The application is
  /// held while the socket is open; its end quits the application.
  WindowsApp(Glib::RefPtr<Gtk::Application> app, int fd);
  ~WindowsApp();
  WindowsApp(const WindowsApp&) = delete;
  WindowsApp& operator=(const WindowsApp&) = delete;

  /// Brings up the main window; `token` completes the start that asked.
  void showMain(const std::optional<std::string>& token = std::nullopt);

 private:
  void addActions();
  /// The Reader, made when the first text comes: a start shows the main window only.
  ReaderWindow& reader();
  void showPreferences();
  void showShortcuts();
  void showAbout();
  void quit();
  void handle(Incoming message);
  void send(const char* name, const nlohmann::json& value);

  Glib::RefPtr<Gtk::Application> app_;
  WindowState state_;
  SendToServer send_;
  std::unique_ptr<MainWindow> main_;
  // Made when first shown, with what the server said before.
  std::unique_ptr<ReaderWindow> reader_;
  std::optional<Reading> reading_;  ///< the latest, for a Reader made later
  std::unique_ptr<PreferencesWindow> preferences_;
  std::optional<Settings> settings_;  ///< the latest, for Preferences made later
  Gtk::ShortcutsWindow* shortcuts_ = nullptr;  ///< destroyed with the app
  std::unique_ptr<ServerChannel> channel_;
  gulong styleWatch_[2] = {0, 0};  ///< the style manager's dark and high-contrast notifications
};

}  // namespace kestrune::windows
