// libadwaita beside gtkmm: its widgets are made through the C API and taken
// into gtkmm as managed widgets, owned by whatever they are added to.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <adwaita.h>
#include <gtkmm.h>

namespace kestrune::windows {

/// A new libadwaita widget as a managed gtkmm widget.
Gtk::Widget& adopt(GtkWidget* widget);

/// A toast of `title`; with `undo`, an "Undo" button that calls it.
AdwToast* makeToast(const std::string& title, std::function<void()> undo = {});

}  // namespace kestrune::windows
