// Accessible names for widgets whose text does not name them (switches,
// drop-downs, spin buttons, the text view): screen readers and the UI tests
// find them by these.
#pragma once

#include <gtkmm.h>

namespace kestrune::windows {

void setAccessibleLabel(Gtk::Accessible& widget, const Glib::ustring& label);

}  // namespace kestrune::windows
