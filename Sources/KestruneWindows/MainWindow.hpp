// The main window: what speaks now and what waits, a Stop for all of it, and
// the audiobook renders under way; its header bar holds the primary menu,
// and the server's notices come as toasts.
#pragma once

#include <memory>
#include <vector>

#include <gtkmm.h>

#include "Adwaita.hpp"
#include "Messages.hpp"
#include "ServerLink.hpp"
#include "WindowState.hpp"

namespace kestrune::windows {

class MainWindow : public Gtk::ApplicationWindow {
 public:
  MainWindow(SendToServer send, WindowState& state);

  void showSpeech(const Speech& speech);
  void showRenders(const Renders& renders);
  void showNotice(const std::string& sentence);

 private:
  // Every widget is managed: owned by the window's tree, which libadwaita's
  // containers are part of.
  SendToServer send_;
  AdwToastOverlay* toasts_ = nullptr;
  Gtk::Label& speaking_ = *Gtk::make_managed<Gtk::Label>("Nothing is speaking");
  Gtk::Label& queued_ = *Gtk::make_managed<Gtk::Label>("Queued: 0");
  Gtk::Button& stop_ = *Gtk::make_managed<Gtk::Button>();
  Gtk::Label& noRenders_ = *Gtk::make_managed<Gtk::Label>("No audiobook is being rendered");
  Gtk::Box& renders_ = *Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
  std::vector<Gtk::Widget*> renderRows_;  ///< in renders_, which owns them
};

}  // namespace kestrune::windows
