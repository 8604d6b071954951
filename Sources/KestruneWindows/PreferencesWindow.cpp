/*
 * Builds a libadwaita preferences window through its C API and keeps it in step with the server's
 * settings in both directions. showSettings applies incoming Settings to the widgets under the
 * applying_ flag, so the widgets' change signals do not echo those values back; user changes go
 * out through send_. Profiles are held in profiles_ and drawn as one row per profile in rows_, in
 * the same order. Every edit, addition, deletion or undo sends the whole list, and the rows are
 * rebuilt from profiles_ rather than patched.
 */
#include "PreferencesWindow.hpp"

#include <algorithm>

#include "Accessible.hpp"
#include "KestruneCommon/DesktopContract.hpp"

namespace kestrune::windows {

using namespace kestrune::desktop;

namespace {

/// Marks a span of code as applying the server's values; restores on exit.
class Applying {
 public:
  // Keeps the previous value, so nesting works: rebuildProfileRows inside showSettings leaves the
  // flag set until the outer scope ends.
  explicit Applying(bool& flag) : flag_(flag), was_(flag) { flag_ = true; }
  ~Applying() { flag_ = was_; }
  Applying(const Applying&) = delete;
  Applying& operator=(const Applying&) = delete;

 private:
  bool& flag_;
  bool was_;
};

// The page takes the new group as its child, so the returned pointer is owned by the page.
AdwPreferencesGroup* addGroup(AdwPreferencesPage* page, const char* title, const char* description) {
  GtkWidget* group = adw_preferences_group_new();
  adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(group), title);
  if (description != nullptr) adw_preferences_group_set_description(ADW_PREFERENCES_GROUP(group), description);
  adw_preferences_page_add(page, ADW_PREFERENCES_GROUP(group));
  return ADW_PREFERENCES_GROUP(group);
}

AdwActionRow* addRow(AdwPreferencesGroup* group, const char* title, const char* subtitle) {
  GtkWidget* row = adw_action_row_new();
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), title);
  if (subtitle != nullptr) adw_action_row_set_subtitle(ADW_ACTION_ROW(row), subtitle);
  adw_preferences_group_add(group, row);
  return ADW_ACTION_ROW(row);
}

}  // namespace

PreferencesWindow::PreferencesWindow(SendToServer send) : send_(std::move(send)) {
  GtkWidget* window = adw_preferences_window_new();
  adw_ = ADW_PREFERENCES_WINDOW(window);
  // window_ wraps the same GtkWindow for the gtkmm calls below, while adw_ stays the handle for
  // the libadwaita calls.
  window_ = Glib::wrap(GTK_WINDOW(window));
  window_->set_title("Preferences");
  window_->set_default_size(640, 560);
  window_->set_hide_on_close(true);
  window_->set_modal(true);
  // Its search finds rows by their titles, which the profiles' rows have not.
  adw_preferences_window_set_search_enabled(adw_, FALSE);

  GtkWidget* page = adw_preferences_page_new();
  adw_preferences_page_set_title(ADW_PREFERENCES_PAGE(page), "General");
  adw_preferences_page_set_icon_name(ADW_PREFERENCES_PAGE(page), "preferences-system-symbolic");
  buildServerGroup(ADW_PREFERENCES_PAGE(page));
  buildVoiceGroup(ADW_PREFERENCES_PAGE(page));
  buildProfilesGroup(ADW_PREFERENCES_PAGE(page));
  adw_preferences_window_add(adw_, ADW_PREFERENCES_PAGE(page));
}

// GTK keeps toplevel windows alive until destroyed, and closing only hides this one.
PreferencesWindow::~PreferencesWindow() { gtk_window_destroy(GTK_WINDOW(adw_)); }

void PreferencesWindow::buildServerGroup(AdwPreferencesPage* page) {
  AdwPreferencesGroup* group = addGroup(page, "Speech for other programs", nullptr);
  AdwActionRow* row = addRow(group, "Local speech server",
                             "Lets AI clients and other programs on this computer speak through Kestrune. It "
                             "listens on this computer only (127.0.0.1); switched off, only Kestrune's own "
                             "windows read aloud.");
  // 0 lets the long subtitle wrap over as many lines as it needs.
  adw_action_row_set_subtitle_lines(row, 0);
  // Named by its row, whose activatable widget it is.
  server_.set_valign(Gtk::Align::CENTER);
  adw_action_row_add_suffix(row, GTK_WIDGET(server_.gobj()));
  // Activating the row toggles the switch.
  adw_action_row_set_activatable_widget(row, GTK_WIDGET(server_.gobj()));
  server_.property_active().signal_changed().connect([this] {
    // Values set by showSettings can fire this signal too; applying_ keeps them from being sent
    // back.
    if (!applying_) send_(setServerMessage, server_.get_active());
  });
}

void PreferencesWindow::buildVoiceGroup(AdwPreferencesPage* page) {
  AdwPreferencesGroup* group = addGroup(page, "Voice", nullptr);
  AdwActionRow* row = addRow(group, "Default voice", "Used when a request names no voice");
  nameDropDown(defaultVoice_, "Default voice");
  defaultVoice_.set_valign(Gtk::Align::CENTER);
  auto& test = *Gtk::make_managed<Gtk::Button>("Test");
  test.set_tooltip_text("Speak a sample in this voice");
  test.set_valign(Gtk::Align::CENTER);
  adw_action_row_add_suffix(row, GTK_WIDGET(defaultVoice_.gobj()));
  adw_action_row_add_suffix(row, GTK_WIDGET(test.gobj()));
  defaultVoice_.property_selected().signal_changed().connect([this] {
    // Nothing is sent while no voice is selected, for example when the server's default is not in
    // the list.
    if (const auto id = selectedVoice(); id && !applying_) send_(setDefaultVoiceMessage, *id);
  });
  test.signal_clicked().connect([this] {
    // The Test button works whatever applying_ is, since only a click triggers it.
    if (const auto id = selectedVoice()) send_(testVoiceMessage, *id);
  });
}

void PreferencesWindow::buildProfilesGroup(AdwPreferencesPage* page) {
  profilesGroup_ = addGroup(page, "Voice profiles",
                            "A profile is a voice and a speed under a name, which clients ask for as "
                            "profile:<name>.");
  auto& add = *Gtk::make_managed<Gtk::Button>();
  add.set_icon_name("list-add-symbolic");
  add.set_tooltip_text("Add a profile");
  setAccessibleLabel(add, "Add profile");
  add.add_css_class("flat");
  adw_preferences_group_set_header_suffix(profilesGroup_, GTK_WIDGET(add.gobj()));
  add.signal_clicked().connect([this] { addProfile(); });
}

void PreferencesWindow::present(Gtk::Window* parent) {
  window_->set_transient_for(*parent);
  window_->present();
}

std::optional<std::string> PreferencesWindow::selectedVoice() const {
  const guint i = defaultVoice_.get_selected();
  // No selection reads as GTK_INVALID_LIST_POSITION, the largest guint, so it fails this bound
  // too.
  if (i >= voices_.size()) return std::nullopt;
  return voices_[i].id;
}

void PreferencesWindow::showSettings(const Settings& settings) {
  Applying applying(applying_);
  voices_ = settings.voices;
  profiles_ = settings.profiles;
  server_.set_active(settings.server);
  std::vector<Glib::ustring> names;
  for (const Voice& v : voices_) names.push_back(v.name);
  // A fresh model each time, with names in the same order as voices_, so selection indices map
  // straight onto voices_.
  defaultVoice_.set_model(Gtk::StringList::create(names));
  const auto chosen = std::find_if(voices_.begin(), voices_.end(),
                                   [&](const Voice& v) { return v.id == settings.defaultVoice; });
  // With voices [a, b] and default b, index 1 is selected; an unknown default selects nothing.
  defaultVoice_.set_selected(chosen == voices_.end() ? GTK_INVALID_LIST_POSITION
                                                     : static_cast<guint>(chosen - voices_.begin()));
  rebuildProfileRows();
}

void PreferencesWindow::rebuildProfileRows() {
  Applying applying(applying_);  // a focused name entry reports its leave while it goes
  // Old rows are removed from the group before the list is cleared, so no stale row stays on
  // screen.
  for (ProfileRow* row : rows_) adw_preferences_group_remove(profilesGroup_, GTK_WIDGET(row->gobj()));
  rows_.clear();
  for (const Profile& profile : profiles_) {
    ProfileRow::Handlers handlers{[this](ProfileRow&) { profilesChanged(); },
                                  [this](ProfileRow& row) { deleteProfile(row); }};
    // Each row starts from its profile and the voice list; its handlers call back into this
    // window, the first on an edit and the second on delete.
    auto* row = Gtk::make_managed<ProfileRow>(profile, voices_, std::move(handlers));
    voiceColumn_->add_widget(row->voiceColumn());  // the names line up
    adw_preferences_group_add(profilesGroup_, GTK_WIDGET(row->gobj()));
    rows_.push_back(row);
  }
}

void PreferencesWindow::profilesChanged() {
  if (applying_) return;
  // Rows and profiles_ line up by index; the loop stops at the shorter of the two.
  for (std::size_t i = 0; i < rows_.size() && i < profiles_.size(); ++i) profiles_[i] = rows_[i]->profile();
  send_(setProfilesMessage, encodeProfiles(profiles_));
}

void PreferencesWindow::addProfile() {
  std::string name;
  // Starts at count + 1 and counts up: with "Profile 2" and "Profile 3", "Profile 3" is taken and
  // "Profile 4" is chosen.
  for (int n = static_cast<int>(profiles_.size()) + 1;; ++n) {
    name = "Profile " + std::to_string(n);
    if (std::none_of(profiles_.begin(), profiles_.end(), [&](const Profile& p) { return p.name == name; })) break;
  }
  profiles_.push_back({name, std::nullopt, std::nullopt});
  send_(setProfilesMessage, encodeProfiles(profiles_));
  // Rebuilt right after sending, so the new row shows at once.
  rebuildProfileRows();
}

void PreferencesWindow::deleteProfile(ProfileRow& row) {
  const auto found = std::find(rows_.begin(), rows_.end(), &row);
  if (found == rows_.end()) return;
  const std::size_t index = static_cast<std::size_t>(found - rows_.begin());
  // Copied before erasing, for the undo toast below.
  const Profile deleted = profiles_[index];
  profiles_.erase(profiles_.begin() + static_cast<std::ptrdiff_t>(index));
  send_(setProfilesMessage, encodeProfiles(profiles_));
  // Not now: the row's own button is inside the handler being run.
  Glib::signal_idle().connect_once([this] { rebuildProfileRows(); });
  adw_preferences_window_add_toast(
      adw_, makeToast("Profile “" + deleted.name + "” deleted", [this, deleted, index] {
        // Back where it was, in the list as it is now (the server may have changed it).
        if (std::any_of(profiles_.begin(), profiles_.end(), [&](const Profile& p) { return p.name == deleted.name; }))
          return;
        // Reinserted at its old index, or at the end if the list has since shrunk: index 3 in a
        // list of 2 goes last. If a profile with the same name is already present, the undo does
        // nothing.
        profiles_.insert(profiles_.begin() + static_cast<std::ptrdiff_t>(std::min(index, profiles_.size())), deleted);
        send_(setProfilesMessage, encodeProfiles(profiles_));
        rebuildProfileRows();
      }));
}

void PreferencesWindow::showNotice(const std::string& sentence) {
  // Empty sentences show no toast.
  if (!sentence.empty()) adw_preferences_window_add_toast(adw_, makeToast(sentence));
}

}  // namespace kestrune::windows
