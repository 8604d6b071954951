#include "Startup.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <gtkmm.h>

#include "QuietLog.hpp"
#include "WindowsApp.hpp"
#include "desktop/DesktopProtocol.hpp"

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
  // gtk_init_check fails quietly where gtk_init would end the process.
  if (!gtk_init_check()) {
    std::fprintf(stderr, "kestrune-windows: no window can be opened: %s\n", whyNoDisplay().c_str());
    return desktop::noDisplayStatus;
  }

  // NON_UNIQUE: every server has its own windows; a second program must not
  // hand itself over to the first and leave.
  auto app = Gtk::Application::create("org.kestrune.Windows", Gio::Application::Flags::NON_UNIQUE);
  std::vector<guint> signalSources;
  for (int s : {SIGTERM, SIGINT, SIGHUP}) signalSources.push_back(g_unix_signal_add(s, quitOnSignal, app.get()));
  std::unique_ptr<WindowsApp> windows;
  app->signal_startup().connect(
      [&] { windows = std::make_unique<WindowsApp>(app, desktop::socketDescriptor, showMain); });
  app->signal_activate().connect([] {});  // everything is made at start-up; nothing to open
  // Our arguments are read above; GApplication would take them for files.
  const int status = app->run(1, argv);
  windows.reset();
  for (guint id : signalSources) g_source_remove(id);
  return status;
}

}  // namespace kestrune::windows
