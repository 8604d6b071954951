// The running program: the three windows and the socket, with each message
// from the server handed to the window that shows it.
#pragma once

#include <memory>

#include <gtkmm.h>

#include "MainWindow.hpp"
#include "ReaderWindow.hpp"
#include "ServerChannel.hpp"
#include "SettingsWindow.hpp"

namespace kestrune::windows {

class WindowsApp {
 public:
  /// Made once `app` has started (gtkmm widgets need it). The application is
  /// held while the socket is open; its end quits the application.
  WindowsApp(Glib::RefPtr<Gtk::Application> app, int fd, bool showMain);
  ~WindowsApp();
  WindowsApp(const WindowsApp&) = delete;
  WindowsApp& operator=(const WindowsApp&) = delete;

 private:
  void handle(Incoming message);
  void send(const char* name, const nlohmann::json& value);

  Glib::RefPtr<Gtk::Application> app_;
  std::unique_ptr<ReaderWindow> reader_;
  std::unique_ptr<SettingsWindow> settings_;
  std::unique_ptr<MainWindow> main_;
  std::unique_ptr<ServerChannel> channel_;
};

}  // namespace kestrune::windows
