#include "Accessible.hpp"

namespace kestrune::windows {

void setAccessibleLabel(Gtk::Accessible& widget, const Glib::ustring& label) {
  // gtkmm 4.8 takes accessible properties only as a ValueBase.
  Glib::Value<Glib::ustring> value;
  value.init(Glib::Value<Glib::ustring>::value_type());
  value.set(label);
  widget.update_property(Gtk::Accessible::Property::LABEL, value);
}

}  // namespace kestrune::windows
