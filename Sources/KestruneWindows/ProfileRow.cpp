/*
 * Builds one row's widgets from a Profile and the server's voice list, keeping its own copy of the
 * profile in profile_. Each drop-down item maps to an entry of voiceIds_ by position, so the
 * selected index gives the voice id. Each user edit updates profile_ first and then calls
 * handlers_.changed with the row, and the Delete button calls handlers_.deleted. Name edits are
 * taken on Enter or when focus leaves the entry.
 */
#include "ProfileRow.hpp"

#include <algorithm>
#include <cmath>

#include "Accessible.hpp"
#include "KestruneCommon/WireContract.hpp"

namespace kestrune::windows {

ProfileRow::ProfileRow(Profile profile, const std::vector<Voice>& voices, Handlers handlers)
    : Gtk::Box(Gtk::Orientation::HORIZONTAL, 6), profile_(std::move(profile)), handlers_(std::move(handlers)) {
  set_margin(6);
  name_.set_text(profile_.name);
  name_.set_hexpand(true);
  delete_.set_icon_name("user-trash-symbolic");
  delete_.set_tooltip_text("Delete this profile");
  delete_.add_css_class("flat");

  std::vector<Glib::ustring> names{"Default voice"};
  // Item 0 stands for the default voice, so a profile with no voice selects it.
  voiceIds_.push_back(std::nullopt);
  for (const Voice& v : voices) {
    names.push_back(v.name);
    voiceIds_.push_back(v.id);
  }
  // A voice id missing from the list is appended under its id: with voices a and b and a profile
  // voice c, the items are Default voice, a, b, c, and item 3 is selected.
  if (profile_.voice && std::find(voiceIds_.begin(), voiceIds_.end(), profile_.voice) == voiceIds_.end()) {
    names.push_back(*profile_.voice);
    voiceIds_.push_back(profile_.voice);
  }
  voice_.set_model(Gtk::StringList::create(names));
  voice_.set_selected(static_cast<guint>(std::find(voiceIds_.begin(), voiceIds_.end(), profile_.voice) -
                                         voiceIds_.begin()));

  speed_.set_range(wire::minimumSpeed, wire::maximumSpeed);
  speed_.set_increments(0.05, 0.25);
  speed_.set_digits(2);
  // A profile without a speed shows 1.0 but keeps no speed until the user moves the spin button.
  speed_.set_value(profile_.speed.value_or(1.0));
  nameAccessibleLabels();

  append(name_);
  append(voice_);
  append(speed_);
  append(delete_);

  name_.signal_activate().connect([this] { nameEdited(); });
  auto focus = Gtk::EventControllerFocus::create();
  // Enter and then leaving focus both call nameEdited, but the second call finds the name
  // unchanged and sends nothing.
  focus->signal_leave().connect([this] { nameEdited(); });
  name_.add_controller(focus);
  voice_.property_selected().signal_changed().connect([this] {
    const guint i = voice_.get_selected();
    // Reselecting the current voice sends nothing.
    if (i >= voiceIds_.size() || voiceIds_[i] == profile_.voice) return;
    profile_.voice = voiceIds_[i];
    handlers_.changed(*this);
  });
  speed_.signal_value_changed().connect([this] {
    const double v = std::round(speed_.get_value() * 100.0) / 100.0;  // as shown
    if (profile_.speed == v) return;
    profile_.speed = v;
    handlers_.changed(*this);
  });
  delete_.signal_clicked().connect([this] { handlers_.deleted(*this); });
}

void ProfileRow::nameEdited() {
  const std::string text = name_.get_text();
  if (text == profile_.name) return;
  // A name of only spaces and tabs is undone rather than sent.
  if (text.find_first_not_of(" \t") == std::string::npos) {
    name_.set_text(profile_.name);  // a profile keeps a name
    return;
  }
  profile_.name = text;
  // The accessible labels include the name, so they are set again for the new one.
  nameAccessibleLabels();
  handlers_.changed(*this);
}

void ProfileRow::nameAccessibleLabels() {
  setAccessibleLabel(name_, "Name of profile " + profile_.name);
  nameDropDown(voice_, "Voice of profile " + profile_.name);
  setAccessibleLabel(speed_, "Speed of profile " + profile_.name);
  setAccessibleLabel(delete_, "Delete profile " + profile_.name);
}

}  // namespace kestrune::windows
