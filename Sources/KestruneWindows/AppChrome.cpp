/*
 * Builds the chrome every window shares. The primary menu is a Gio menu model put on a managed
 * MenuButton. The shortcuts window is parsed from the GtkBuilder XML above. rememberSize applies a
 * size stored in WindowState, then writes the window's size back each time the window hides, so
 * the shared WindowState holds the latest size for every name.
 */
#include "AppChrome.hpp"

#include "Accessible.hpp"

namespace kestrune::windows {
namespace {

// The Keyboard Shortcuts window, as GtkBuilder describes it.
constexpr const char* shortcutsUi = R"(<interface>
  <object class="GtkShortcutsWindow" id="shortcuts">
    <property name="modal">1</property>
    <child>
      <object class="GtkShortcutsSection">
        <property name="section-name">shortcuts</property>
        <child>
          <object class="GtkShortcutsGroup">
            <property name="title">Reading</property>
            <child><object class="GtkShortcutsShortcut">
              <property name="title">Play or pause</property><property name="accelerator">space</property>
            </object></child>
            <child><object class="GtkShortcutsShortcut">
              <property name="title">Stop</property><property name="accelerator">Escape</property>
            </object></child>
            <child><object class="GtkShortcutsShortcut">
              <property name="title">Previous or next sentence</property><property name="accelerator">Left Right</property>
            </object></child>
            <child><object class="GtkShortcutsShortcut">
              <property name="title">Previous or next paragraph</property><property name="accelerator">Up Down</property>
            </object></child>
            <child><object class="GtkShortcutsShortcut">
              <property name="title">Read from here</property><property name="accelerator">Menu</property>
              <property name="subtitle">In the text's menu, or a right click on the text</property>
            </object></child>
          </object>
        </child>
        <child>
          <object class="GtkShortcutsGroup">
            <property name="title">Text size</property>
            <child><object class="GtkShortcutsShortcut">
              <property name="title">Larger text</property><property name="accelerator">&lt;Control&gt;plus</property>
            </object></child>
            <child><object class="GtkShortcutsShortcut">
              <property name="title">Smaller text</property><property name="accelerator">&lt;Control&gt;minus</property>
            </object></child>
            <child><object class="GtkShortcutsShortcut">
              <property name="title">Normal size</property><property name="accelerator">&lt;Control&gt;0</property>
            </object></child>
          </object>
        </child>
        <child>
          <object class="GtkShortcutsGroup">
            <property name="title">General</property>
            <child><object class="GtkShortcutsShortcut">
              <property name="title">Preferences</property><property name="accelerator">&lt;Control&gt;comma</property>
            </object></child>
            <child><object class="GtkShortcutsShortcut">
              <property name="title">Main menu</property><property name="accelerator">F10</property>
            </object></child>
            <child><object class="GtkShortcutsShortcut">
              <property name="title">Keyboard shortcuts</property><property name="accelerator">&lt;Control&gt;question</property>
            </object></child>
            <child><object class="GtkShortcutsShortcut">
              <property name="title">Close the window</property><property name="accelerator">&lt;Control&gt;w</property>
            </object></child>
            <child><object class="GtkShortcutsShortcut">
              <property name="title">Quit</property><property name="accelerator">&lt;Control&gt;q</property>
            </object></child>
          </object>
        </child>
      </object>
    </child>
  </object>
</interface>)";

}  // namespace

// Sections are appended in order, and a null `extra` simply leaves out the first section.
Gtk::MenuButton& primaryMenu(const Glib::RefPtr<Gio::Menu>& extra) {
  auto menu = Gio::Menu::create();
  if (extra) menu->append_section(extra);
  auto app = Gio::Menu::create();
  // Items name `app.*` actions. GTK makes an item insensitive when its action is not defined on
  // the application.
  app->append("_Preferences", "app.preferences");
  app->append("_Keyboard Shortcuts", "app.shortcuts");
  app->append("_About Kestrune", "app.about");
  menu->append_section(app);
  auto quit = Gio::Menu::create();
  quit->append("_Quit", "app.quit");
  menu->append_section(quit);

  // Managed: the header bar it is packed into owns it, and the caller gets a reference, not
  // ownership.
  auto& button = *Gtk::make_managed<Gtk::MenuButton>();
  button.set_icon_name("open-menu-symbolic");
  button.set_tooltip_text("Main Menu");
  // This also labels the inner toggle, so the icon-only button does not go unnamed in the
  // accessibility tree.
  nameMenuButton(button, "Main menu");
  button.set_menu_model(menu);
  // Marking the button primary is what lets F10 open this menu.
  button.set_primary(true);
  return button;
}

Gtk::ShortcutsWindow& makeShortcutsWindow() {
  // The XML is parsed on every call, so each call returns a new window.
  auto builder = Gtk::Builder::create_from_string(shortcutsUi);
  // A toplevel outlives the builder: GTK keeps it until it is destroyed.
  return *builder->get_widget<Gtk::ShortcutsWindow>("shortcuts");
}

void rememberSize(Gtk::Window& window, WindowState& state, const std::string& name, WindowState::Size fallback) {
  // `fallback` is used when nothing is saved under `name`.
  const WindowState::Size size = state.size(name, fallback);
  window.set_default_size(size.width, size.height);
  // The default size is set before maximizing, so un-maximizing returns to the saved size.
  if (size.maximized) window.maximize();
  // The handler captures `window` and `state` by reference, so both must outlive the window.
  // `name` is copied because the caller's string may not last.
  window.property_visible().signal_changed().connect([&window, &state, name] {
    // Only hiding saves; showing the window does nothing.
    if (window.get_visible()) return;
    WindowState::Size now;
    window.get_default_size(now.width, now.height);  // the size as the user left it
    now.maximized = window.is_maximized();
    state.setSize(name, now);
    // The state is saved on every hide, so a window hidden several times writes each time.
    state.save();
  });
}

}  // namespace kestrune::windows
