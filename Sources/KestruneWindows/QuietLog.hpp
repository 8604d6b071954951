// GTK's own warnings (no session bus, renderer fall-backs) would repeat on
// every start and bury the one line this program prints about itself.
#pragma once

namespace kestrune::windows {

/// Installs a log writer that drops messages of the Gtk, Gdk, Gsk and GLib-GIO
/// domains below CRITICAL; criticals and errors pass, they are bugs. Must run
/// before anything logs (GLib allows one writer per process).
void quietToolkitLog();

}  // namespace kestrune::windows
