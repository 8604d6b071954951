#include "Startup.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>

#include <adwaita.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <gtkmm.h>

#include "KestruneCommon/DesktopContract.hpp"
#include "QuietLog.hpp"
#include "WindowsApp.hpp"

namespace kestrune::windows {
namespace {

constexpr int usageStatus = 2;

bool isSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

/// Why GTK could not start, as far as the environment tells.
std::string whyNoDisplay() {
  if (!isSet("DISPLAY") && !isSet("WAYLAND_DISPLAY")) return "no display is set (DISPLAY and WAYLAND_DISPLAY are empty)";
  std::string shown;
  if (isSet("WAYLAND_DISPLAY")) shown += std::string("WAYLAND_DISPLAY=") + std::getenv("WAYLAND_DISPLAY");
  if (isSet("DISPLAY")) shown += std::string(shown.empty() ? "" : ", ") + "DISPLAY=" + std::getenv("DISPLAY");
  return "the display cannot be opened (" + shown + ")";
}

gboolean quitOnSignal(gpointer data) {
  auto* app = static_cast<Gtk::Application*>(data);
  app->quit();
  return G_SOURCE_CONTINUE;
}

}  // namespace

int run(int argc, char** argv) {
  bool showMain = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--show-main") == 0) {
      showMain = true;
    } else {
      std::fprintf(stderr, "kestrune-windows: unknown argument %s\nusage: kestrune-windows [--show-main]\n", argv[i]);
      return usageStatus;
    }
  }
  // Never outlive the server that started us, even if the socket lingers.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  std::signal(SIGPIPE, SIG_IGN);  // a gone server shows as a write error, then EOF
  quietToolkitLog();
  if (::fcntl(desktop::socketDescriptor, F_GETFD) < 0) {
    std::fprintf(stderr, "kestrune-windows: no socket on descriptor %d: it is started by Kestrune\n",
                 desktop::socketDescriptor);
    return usageStatus;
  }
  // One application as the desktop sees it: its windows' class, its
  // accessible name and its bus name are the menu entry's.
  g_set_prgname(desktop::applicationId);
  g_set_application_name("Kestrune");
  // gtk_init_check fails quietly where gtk_init would end the process.
  if (!gtk_init_check()) {
    std::fprintf(stderr, "kestrune-windows: no window can be opened: %s\n", whyNoDisplay().c_str());
    return desktop::noDisplayStatus;
  }
  adw_init();  // the style sheet, and the system's light or dark style

  // Unique on the session bus under the menu entry's id: the desktop
  // activates this process (a click in the menu, startup notification and
  // all) once it runs.
  auto app = Gtk::Application::create(desktop::applicationId, Gio::Application::Flags::DEFAULT_FLAGS);
  std::unique_ptr<WindowsApp> windows;
  app->signal_startup().connect([&] { windows = std::make_unique<WindowsApp>(app, desktop::socketDescriptor); });
  // The first activation is the program's own start; later ones come from
  // the desktop (the menu entry, D-Bus activation), which always wants the
  // main window.
  bool started = false;
  app->signal_activate().connect([&] {
    if ((started || showMain) && windows) windows->showMain();
    started = true;
  });
  try {
    app->register_application();
  } catch (const Glib::Error&) {
    // No session bus: the windows work all the same, only not activatable.
  }
  // Registering starts the application (and makes the windows) when this
  // process is the first; a second one only finds the first.
  if (app->is_remote()) {
    std::fprintf(stderr, "kestrune-windows: Kestrune's windows already run in this desktop session\n");
    return desktop::anotherWindowsStatus;
  }
  std::vector<guint> signalSources;
  for (int s : {SIGTERM, SIGINT, SIGHUP}) signalSources.push_back(g_unix_signal_add(s, quitOnSignal, app.get()));
  // Our arguments are read above; GApplication would take them for files.
  const int status = app->run(1, argv);
  windows.reset();
  for (guint id : signalSources) g_source_remove(id);
  return status;
}

}  // namespace kestrune::windows
