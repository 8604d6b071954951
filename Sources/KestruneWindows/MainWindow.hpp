// The main window: what speaks now and what waits, a Stop for all of it, the
// audiobook renders under way, and the way to the Settings.
#pragma once

#include <memory>
#include <vector>

#include <gtkmm.h>

#include "Messages.hpp"
#include "ServerLink.hpp"

namespace kestrune::windows {

class MainWindow : public Gtk::Window {
 public:
  MainWindow(SendToServer send, std::function<void()> openSettings);

  void showSpeech(const Speech& speech);
  void showRenders(const Renders& renders);
  void showNotice(const std::string& sentence);

 private:
  SendToServer send_;
  Gtk::Box layout_{Gtk::Orientation::VERTICAL, 8};
  Gtk::Label speaking_{"Nothing is speaking"};
  Gtk::Label queued_{"Queued: 0"};
  Gtk::Button stop_{"Stop"};
  Gtk::Label rendersHeading_{"Audiobook renders"};
  Gtk::Label noRenders_{"No audiobook is being rendered"};
  Gtk::Box renders_{Gtk::Orientation::VERTICAL, 6};
  std::vector<std::unique_ptr<Gtk::Box>> renderRows_;
  Gtk::Label notice_;
  Gtk::Button settings_{"Settings"};
};

}  // namespace kestrune::windows
