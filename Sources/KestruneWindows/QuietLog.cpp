/*
 * Replaces GLib's structured log writer for the whole process: writeQuietly drops messages below
 * CRITICAL from the listed domains and hands all others to GLib's default writer.
 */
#include "QuietLog.hpp"

#include <cstring>
#include <initializer_list>

#include <glib.h>

namespace kestrune::windows {
namespace {

bool chattyDomain(const char* domain) {
  // A prefix match, so any domain that begins with one of these names is also muted.
  for (const char* prefix : {"Gtk", "Gdk", "Gsk", "GLib-GIO", "dbind", "atk-bridge", "Adwaita"})
    if (std::strncmp(domain, prefix, std::strlen(prefix)) == 0) return true;
  return false;
}

GLogWriterOutput writeQuietly(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  const char* domain = "";
  for (gsize i = 0; i < count; ++i)
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].length < 0)
      domain = static_cast<const char*>(fields[i].value);
  const bool serious = (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0;
  if (!serious && chattyDomain(domain)) return G_LOG_WRITER_HANDLED;
  return g_log_writer_default(level, fields, count, nullptr);
}

}  // namespace

void quietToolkitLog() { g_log_set_writer_func(writeQuietly, nullptr, nullptr); }

}  // namespace kestrune::windows
