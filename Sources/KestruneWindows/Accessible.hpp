// Accessible names for widgets whose text does not name them (switches,
// drop-downs, spin buttons, the text view): screen readers and the UI tests
// find them by these.
#pragma once

#include <gtkmm.h>

namespace kestrune::windows {

void setAccessibleLabel(Gtk::Accessible& widget, const Glib::ustring& label);

/// Names a drop-down and the button inside it that opens its list, which
/// the accessibility tree shows on its own.
void nameDropDown(Gtk::DropDown& dropDown, const Glib::ustring& label);
/// Names a menu button and the toggle inside it, which shows its label (or
/// icon) and would otherwise be named by that alone.
void nameMenuButton(Gtk::MenuButton& button, const Glib::ustring& label);

}  // namespace kestrune::windows
