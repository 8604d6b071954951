/*
 * Gives widgets an accessible LABEL. For a drop-down or a menu button it also labels each of its
 * direct ToggleButton children, which screen readers and tests see as separate nodes.
 */
#include "Accessible.hpp"

namespace kestrune::windows {

void setAccessibleLabel(Gtk::Accessible& widget, const Glib::ustring& label) {
  // gtkmm 4.8 takes accessible properties only as a ValueBase.
  Glib::Value<Glib::ustring> value;
  // The value is typed as a ustring GValue before set, because update_property accepts only a
  // ValueBase.
  value.init(Glib::Value<Glib::ustring>::value_type());
  value.set(label);
  widget.update_property(Gtk::Accessible::Property::LABEL, value);
}

namespace {

void nameInnerToggles(Gtk::Widget& widget, const Glib::ustring& label) {
  setAccessibleLabel(widget, label);
  // Only direct children are visited; deeper descendants keep their own names.
  for (Gtk::Widget* child = widget.get_first_child(); child != nullptr; child = child->get_next_sibling())
    if (auto* button = dynamic_cast<Gtk::ToggleButton*>(child)) setAccessibleLabel(*button, label);
}

}  // namespace

void nameDropDown(Gtk::DropDown& dropDown, const Glib::ustring& label) { nameInnerToggles(dropDown, label); }

void nameMenuButton(Gtk::MenuButton& button, const Glib::ustring& label) { nameInnerToggles(button, label); }

}  // namespace kestrune::windows
