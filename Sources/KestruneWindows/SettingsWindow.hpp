// The Settings: a sidebar of pages, the first "General" with the Local speech
// server switch, the default voice (and a test of it), and the voice profiles.
// Every user change is sent at once; the server's `settings` answer redraws
// everything without sending anything back.
#pragma once

#include <memory>
#include <vector>

#include <gtkmm.h>

#include "Messages.hpp"
#include "ProfileRow.hpp"
#include "ServerLink.hpp"

namespace kestrune::windows {

class SettingsWindow : public Gtk::Window {
 public:
  explicit SettingsWindow(SendToServer send);

  void showSettings(const Settings& settings);
  void showNotice(const std::string& sentence);

 private:
  Gtk::Box& buildGeneralPage();
  void rebuildProfileRows();
  void profilesChanged();
  void addProfile();
  std::optional<std::string> selectedVoice() const;

  SendToServer send_;
  bool applying_ = false;  ///< true while the server's settings are shown: handlers send nothing
  std::vector<Voice> voices_;
  std::vector<Profile> profiles_;

  Gtk::Box layout_{Gtk::Orientation::HORIZONTAL, 0};
  Gtk::StackSidebar sidebar_;
  Gtk::Stack stack_;
  Gtk::Box general_{Gtk::Orientation::VERTICAL, 10};
  Gtk::Label serverLabel_{"Local speech server"};
  Gtk::Switch server_;
  Gtk::Label voiceLabel_{"Default voice"};
  Gtk::DropDown defaultVoice_;
  Gtk::Button test_{"Test"};
  Gtk::Label profilesHeading_;
  Gtk::Box profileRows_{Gtk::Orientation::VERTICAL, 6};
  std::vector<std::unique_ptr<ProfileRow>> rows_;
  Glib::RefPtr<Gtk::SizeGroup> voiceColumn_ = Gtk::SizeGroup::create(Gtk::SizeGroup::Mode::HORIZONTAL);
  Gtk::Button addProfile_{"Add profile"};
  Gtk::Label notice_;
};

}  // namespace kestrune::windows
