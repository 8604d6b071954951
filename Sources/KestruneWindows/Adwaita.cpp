/*
 * Bridges libadwaita's C objects into gtkmm. `adopt` wraps a widget as managed, and `makeToast`
 * wires an optional Undo button to a heap-held std::function.
 */
#include "Adwaita.hpp"

namespace kestrune::windows {

Gtk::Widget& adopt(GtkWidget* widget) { return *Gtk::manage(Glib::wrap(widget)); }

AdwToast* makeToast(const std::string& title, std::function<void()> undo) {
  AdwToast* toast = adw_toast_new(title.c_str());
  if (undo) {
    adw_toast_set_button_label(toast, "Undo");
    adw_toast_set_priority(toast, ADW_TOAST_PRIORITY_HIGH);
    // The callback is copied to the heap. The destroy-notify lambda deletes it when the handler is
    // disconnected or the toast is finalised.
    g_signal_connect_data(
        toast, "button-clicked",
        G_CALLBACK(+[](AdwToast*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }),
        new std::function<void()>(std::move(undo)),
        +[](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }, GConnectFlags(0));
  }
  return toast;
}

}  // namespace kestrune::windows
