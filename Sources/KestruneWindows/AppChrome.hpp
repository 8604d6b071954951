// What every window of the app shares: the primary menu in its header bar,
// the Keyboard Shortcuts window, and a size remembered between runs.
#pragma once

#include <string>

#include <gtkmm.h>

#include "WindowState.hpp"

namespace kestrune::windows {

/// The primary menu button: `extra` (when given) as its first section, then
/// Preferences, Keyboard Shortcuts and About, then Quit. F10 opens it.
Gtk::MenuButton& primaryMenu(const Glib::RefPtr<Gio::Menu>& extra = {});

/// A new Keyboard Shortcuts window listing the app's shortcuts; destroyed
/// by gtk_window_destroy.
Gtk::ShortcutsWindow& makeShortcutsWindow();

/// Gives `window` the size `state` saved under `name` (else `fallback`) and
/// saves its size whenever it is hidden.
void rememberSize(Gtk::Window& window, WindowState& state, const std::string& name, WindowState::Size fallback);

}  // namespace kestrune::windows
