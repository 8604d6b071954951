// The Preferences: the Local speech server switch (and what it is for), the
// default voice with a test of it, and the voice profiles, where a deleted
// profile can be brought back from a toast. Every user change is sent at
// once; the server's `settings` answer redraws everything without sending
// anything back.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <gtkmm.h>

#include "Adwaita.hpp"
#include "Messages.hpp"
#include "ProfileRow.hpp"
#include "ServerLink.hpp"

namespace kestrune::windows {

class PreferencesWindow {
 public:
  explicit PreferencesWindow(SendToServer send);
  /// Destroys the window.
  ~PreferencesWindow();
  PreferencesWindow(const PreferencesWindow&) = delete;
  PreferencesWindow& operator=(const PreferencesWindow&) = delete;

  Gtk::Window& window() { return *window_; }
  /// Shows the window attached to `parent`.
  void present(Gtk::Window* parent);
  void showSettings(const Settings& settings);
  void showNotice(const std::string& sentence);

 private:
  void buildServerGroup(AdwPreferencesPage* page);
  void buildVoiceGroup(AdwPreferencesPage* page);
  void buildProfilesGroup(AdwPreferencesPage* page);
  void rebuildProfileRows();
  void profilesChanged();
  void addProfile();
  void deleteProfile(ProfileRow& row);
  std::optional<std::string> selectedVoice() const;

  SendToServer send_;
  bool applying_ = false;  ///< true while the server's settings are shown: handlers send nothing
  std::vector<Voice> voices_;
  std::vector<Profile> profiles_;

  AdwPreferencesWindow* adw_ = nullptr;  ///< the window, destroyed with this
  Gtk::Window* window_ = nullptr;        ///< its gtkmm face
  AdwPreferencesGroup* profilesGroup_ = nullptr;
  // Managed: owned by the window's tree.
  Gtk::Switch& server_ = *Gtk::make_managed<Gtk::Switch>();
  Gtk::DropDown& defaultVoice_ = *Gtk::make_managed<Gtk::DropDown>();
  std::vector<ProfileRow*> rows_;  ///< in profilesGroup_, which owns them
  Glib::RefPtr<Gtk::SizeGroup> voiceColumn_ = Gtk::SizeGroup::create(Gtk::SizeGroup::Mode::HORIZONTAL);
};

}  // namespace kestrune::windows
