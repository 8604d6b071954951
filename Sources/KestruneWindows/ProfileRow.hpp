// One voice profile in the Preferences: its name, voice and speed, and a Delete.
// The row reports what the user changed; the Preferences window owns the list.
#pragma once

#include <functional>

#include <gtkmm.h>

#include "Messages.hpp"

namespace kestrune::windows {

class ProfileRow : public Gtk::Box {
 public:
  struct Handlers {
    std::function<void(ProfileRow&)> changed;  ///< profile() differs from before
    std::function<void(ProfileRow&)> deleted;
  };

  /// Shows `profile`; `voices` are those the server offers. A voice the list
  /// lacks is kept and shown by its id. Handlers connect after the values are
  /// set, so building a row sends nothing.
  ProfileRow(Profile profile, const std::vector<Voice>& voices, Handlers handlers);

  const Profile& profile() const { return profile_; }
  /// The voice drop-down, so that the rows can share its width.
  Gtk::Widget& voiceColumn() { return voice_; }

 private:
  void nameEdited();
  void nameAccessibleLabels();

  Profile profile_;
  std::vector<std::optional<std::string>> voiceIds_;  ///< per drop-down item; nullopt: default voice
  Handlers handlers_;
  Gtk::Entry name_;
  Gtk::DropDown voice_;
  Gtk::SpinButton speed_;
  Gtk::Button delete_;
};

}  // namespace kestrune::windows
