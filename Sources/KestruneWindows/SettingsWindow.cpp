/*
 * Builds the General settings page and keeps it in step with the server. showSettings copies the
 * server's voices and profiles, then redraws the switch, the voice list and one ProfileRow per
 * profile; each user edit goes out through send_ at once. The applying_ flag, raised by an
 * Applying guard around each redraw, stops the widget signals a redraw fires from echoing the
 * server's values back. Profile edits always send the whole list.
 */
#include "SettingsWindow.hpp"

#include <algorithm>

#include "Accessible.hpp"
#include "desktop/DesktopProtocol.hpp"

namespace kestrune::windows {

using namespace kestrune::desktop;

namespace {

/// Marks a span of code as applying the server's values; restores on exit.
class Applying {
 public:
  // Restores the earlier value rather than false. Nested guards, such as showSettings calling
  // rebuildProfileRows, therefore keep the flag raised until the outermost one ends.
  explicit Applying(bool& flag) : flag_(flag), was_(flag) { flag_ = true; }
  ~Applying() { flag_ = was_; }
  Applying(const Applying&) = delete;
  Applying& operator=(const Applying&) = delete;

 private:
  bool& flag_;
  bool was_;
};

// The row is managed: it belongs to the container it is appended to, so every caller must append
// it.
Gtk::Box& labelledRow(Gtk::Label& label) {
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
  label.set_xalign(0);
  label.set_hexpand(true);
  row->append(label);
  return *row;
}

}  // namespace

SettingsWindow::SettingsWindow(SendToServer send) : send_(std::move(send)) {
  set_title("Settings");
  set_default_size(720, 460);
  // Closing only hides the window, so its widgets and state survive until it is shown again.
  set_hide_on_close(true);
  sidebar_.set_stack(stack_);
  stack_.set_hexpand(true);
  stack_.add(buildGeneralPage(), "general", "General");
  layout_.append(sidebar_);
  layout_.append(stack_);
  set_child(layout_);
}

Gtk::Box& SettingsWindow::buildGeneralPage() {
  general_.set_margin(16);

  Gtk::Box& serverRow = labelledRow(serverLabel_);
  setAccessibleLabel(server_, "Local speech server");
  server_.set_valign(Gtk::Align::CENTER);
  serverRow.append(server_);
  general_.append(serverRow);

  Gtk::Box& voiceRow = labelledRow(voiceLabel_);
  setAccessibleLabel(defaultVoice_, "Default voice");
  voiceRow.append(defaultVoice_);
  voiceRow.append(test_);
  general_.append(voiceRow);

  profilesHeading_.set_markup("<b>Voice profiles</b>");
  profilesHeading_.set_xalign(0);
  profilesHeading_.set_margin_top(12);
  general_.append(profilesHeading_);
  general_.append(profileRows_);
  addProfile_.set_halign(Gtk::Align::START);
  general_.append(addProfile_);
  notice_.set_xalign(0);
  notice_.set_wrap(true);
  notice_.set_visible(false);
  general_.append(notice_);

  // These two handlers stay quiet while applying_ is set, because set_active and set_selected in
  // showSettings fire them too.
  server_.property_active().signal_changed().connect([this] {
    if (!applying_) send_(setServerMessage, server_.get_active());
  });
  defaultVoice_.property_selected().signal_changed().connect([this] {
    if (const auto id = selectedVoice(); id && !applying_) send_(setDefaultVoiceMessage, *id);
  });
  test_.signal_clicked().connect([this] {
    if (const auto id = selectedVoice()) send_(testVoiceMessage, *id);
  });
  addProfile_.signal_clicked().connect([this] { addProfile(); });
  return general_;
}

// With nothing selected the dropdown reports GTK_INVALID_LIST_POSITION. It is larger than any
// index, so it yields nullopt like any other out-of-range position.
std::optional<std::string> SettingsWindow::selectedVoice() const {
  const guint i = defaultVoice_.get_selected();
  if (i >= voices_.size()) return std::nullopt;
  return voices_[i].id;
}

void SettingsWindow::showSettings(const Settings& settings) {
  Applying applying(applying_);
  voices_ = settings.voices;
  profiles_ = settings.profiles;
  server_.set_active(settings.server);
  std::vector<Glib::ustring> names;
  for (const Voice& v : voices_) names.push_back(v.name);
  defaultVoice_.set_model(Gtk::StringList::create(names));
  const auto chosen = std::find_if(voices_.begin(), voices_.end(),
                                   [&](const Voice& v) { return v.id == settings.defaultVoice; });
  // A default voice missing from the list leaves the dropdown with no selection.
  defaultVoice_.set_selected(chosen == voices_.end() ? GTK_INVALID_LIST_POSITION
                                                     : static_cast<guint>(chosen - voices_.begin()));
  rebuildProfileRows();
}

void SettingsWindow::rebuildProfileRows() {
  Applying applying(applying_);  // a focused name entry reports its leave while it goes
  // Rows are replaced wholesale; the ProfileRow objects are freed by rows_.clear() once they have
  // left the box.
  for (auto& row : rows_) profileRows_.remove(*row);
  rows_.clear();
  for (const Profile& profile : profiles_) {
    ProfileRow::Handlers handlers{
        [this](ProfileRow&) { profilesChanged(); },
        [this](ProfileRow& row) {
          // Rows are built in profile order, so a row's position in rows_ is its profile's index
          // in profiles_.
          const auto found = std::find_if(rows_.begin(), rows_.end(), [&](const auto& r) { return r.get() == &row; });
          if (found == rows_.end()) return;
          profiles_.erase(profiles_.begin() + (found - rows_.begin()));
          send_(setProfilesMessage, encodeProfiles(profiles_));
          // Not now: the row's own button is inside the handler being run.
          Glib::signal_idle().connect_once([this] { rebuildProfileRows(); });
        }};
    rows_.push_back(std::make_unique<ProfileRow>(profile, voices_, std::move(handlers)));
    voiceColumn_->add_widget(rows_.back()->voiceColumn());  // the names line up
    profileRows_.append(*rows_.back());
  }
}

void SettingsWindow::profilesChanged() {
  if (applying_) return;
  // Copies each row's values back by position. The bound on both sizes keeps a length mismatch
  // from indexing past either vector.
  for (std::size_t i = 0; i < rows_.size() && i < profiles_.size(); ++i) profiles_[i] = rows_[i]->profile();
  send_(setProfilesMessage, encodeProfiles(profiles_));
}

void SettingsWindow::addProfile() {
  std::string name;
  // Starts one past the count and counts up to the first unused name. With Profile 1 and Profile
  // 3, n starts at 3, finds it taken, and picks Profile 4.
  for (int n = static_cast<int>(profiles_.size()) + 1;; ++n) {
    name = "Profile " + std::to_string(n);
    if (std::none_of(profiles_.begin(), profiles_.end(), [&](const Profile& p) { return p.name == name; })) break;
  }
  profiles_.push_back({name, std::nullopt, std::nullopt});
  send_(setProfilesMessage, encodeProfiles(profiles_));
  // The list is sent first, then redrawn; rebuildProfileRows suppresses the row signals it
  // triggers.
  rebuildProfileRows();
}

void SettingsWindow::showNotice(const std::string& sentence) {
  notice_.set_text(sentence);
  // An empty sentence hides the notice.
  notice_.set_visible(!sentence.empty());
}

}  // namespace kestrune::windows
