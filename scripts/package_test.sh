#!/usr/bin/env bash
# Packages a build (default build/plain, already built) as a Debian package,
# installs it with apt-get, checks the installed files, desktop entries and
# user unit, runs the installed programs end to end (package_session.py),
# then removes and purges the package and checks that nothing of it is left.
# It installs into the system, so it runs only as root, and it never touches
# a kestrune package that was there before. Any failure purges the package.
# Usage: scripts/package_test.sh [build folder]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/plain}
started=$SECONDS

say() { echo "package test [$((SECONDS - started)) s]: $*" >&2; }
fail() { say "FAIL: $*"; exit 1; }

if [ "$(id -u)" -ne 0 ]; then
  say "skipped: it installs a system package, which needs root"
  exit 0
fi
# "not-installed" or nothing at all: dpkg knows no kestrune package.
package_state() { dpkg-query -W -f='${db:Status-Status}' kestrune 2>/dev/null || true; }
state=$(package_state)
if [ -n "$state" ] && [ "$state" != not-installed ]; then
  fail "a kestrune package is on this system ($state); this test never replaces one: remove or purge it first"
fi

work=$(mktemp -d /tmp/kestrune-package.XXXXXX)
# apt reads the .deb as its unprivileged user.
chmod 755 "$work"
apt_get() { apt-get -o DPkg::Lock::Timeout=120 -y -q "$@" >>"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; return 1; }; }
cleanup() {
  local status=$?
  if [ $status -ne 0 ]; then
    state=$(package_state)
    if [ -n "$state" ] && [ "$state" != not-installed ]; then
      say "purging the package after the failure"
      apt-get -o DPkg::Lock::Timeout=120 -y -q purge kestrune >/dev/null 2>&1 || say "the purge failed too"
    fi
  fi
  rm -rf "$work"
  exit $status
}
trap cleanup EXIT

# Processes running any of the package's programs (also a deleted file's).
package_processes() {
  local link pid exe
  for link in /proc/[0-9]*/exe; do
    exe=$(readlink "$link" 2>/dev/null) || continue
    case "$exe" in
      /usr/bin/Kestrune* | /usr/bin/kestrune-mcp* | /usr/libexec/kestrune/*)
        pid=${link#/proc/}; echo "${pid%/exe} $exe" ;;
    esac
  done
}

say "packaging $build"
cpack --config "$build/CPackConfig.cmake" -B "$work/cpack" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; exit 1; }
debs=("$work"/cpack/kestrune_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single kestrune .deb: ${debs[*]}"
deb=${debs[0]}
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ "$(dpkg-deb -f "$deb" Package)" = kestrune ] || fail "package name $(dpkg-deb -f "$deb" Package)"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version $(dpkg-deb -f "$deb" Version), project $version"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libespeak-ng1 libsdl2 libavcodec libpoppler-glib; do
  [[ $depends == *"$library"* ]] || fail "Depends names no $library: $depends"
done
if [ -f "$build/kestrune-windows" ]; then
  for library in libgtkmm-4.0 libadwaita-1; do
    [[ $depends == *"$library"* ]] || fail "Depends names no $library: $depends"
  done
fi
say "$(basename "$deb"): $(stat -c %s "$deb") bytes; Depends: $depends"

# The same rules under another prefix: the unit follows it, the autostart
# entry stays in /etc.
stage=$work/stage
DESTDIR=$stage cmake --install "$build" --prefix /opt/kestrune >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "cmake --install"; }
for file in /opt/kestrune/bin/Kestrune /opt/kestrune/bin/kestrune-mcp /etc/xdg/autostart/org.kestrune.Kestrune.desktop; do
  [ -f "$stage$file" ] || fail "cmake --install --prefix /opt/kestrune wrote no $file"
done
grep -qx 'ExecStart=/opt/kestrune/bin/Kestrune' "$stage/opt/kestrune/lib/systemd/user/kestrune.service" ||
  fail "the unit installed under /opt/kestrune does not start /opt/kestrune/bin/Kestrune"
grep -qx 'Exec=/opt/kestrune/bin/Kestrune --window' "$stage/opt/kestrune/share/dbus-1/services/org.kestrune.Kestrune.service" ||
  fail "the D-Bus service installed under /opt/kestrune does not start /opt/kestrune/bin/Kestrune"

# Every file of the package; none may exist yet (dpkg would take over a file
# installed by hand, and the purge would then delete it).
mapfile -t files < <(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\.||')
for file in "${files[@]}"; do
  [ ! -e "$file" ] || fail "$file exists already; this test would replace it"
done

say "installing"
apt_get install --no-install-recommends "$deb"
[ "$(package_state)" = installed ] || fail "the package is not installed: $(package_state)"

expected=(
  /usr/bin/Kestrune
  /usr/bin/kestrune-mcp
  /usr/share/applications/org.kestrune.Kestrune.desktop
  /usr/share/icons/hicolor/scalable/apps/org.kestrune.Kestrune.svg
  /usr/share/icons/hicolor/symbolic/apps/org.kestrune.Kestrune-symbolic.svg
  /usr/share/metainfo/org.kestrune.Kestrune.metainfo.xml
  /usr/share/dbus-1/services/org.kestrune.Kestrune.service
  /etc/xdg/autostart/org.kestrune.Kestrune.desktop
  /usr/lib/systemd/user/kestrune.service
)
# The window program, where this build has one.
[ -f "$build/kestrune-windows" ] && expected+=(/usr/libexec/kestrune/kestrune-windows)
listed=$(dpkg -L kestrune)
for file in "${expected[@]}"; do
  grep -qx "$file" <<<"$listed" || fail "dpkg -L does not list $file"
  [ -f "$file" ] || fail "$file is not installed"
done
for program in /usr/bin/Kestrune /usr/bin/kestrune-mcp; do
  [ -x "$program" ] || fail "$program is not executable"
  sections=$(readelf -S "$program")
  ! grep -Eq '\.(symtab|debug_info)' <<<"$sections" || fail "$program is not stripped"
done
conffiles=$(dpkg-query -W -f='${Conffiles}\n' kestrune)
grep -q '^ /etc/xdg/autostart/org.kestrune.Kestrune.desktop ' <<<"$conffiles" || fail "the autostart entry is no conffile"

for entry in /usr/share/applications/org.kestrune.Kestrune.desktop /etc/xdg/autostart/org.kestrune.Kestrune.desktop; do
  report=$(desktop-file-validate "$entry" 2>&1) && [ -z "$report" ] || fail "$entry: $report"
done
report=$(appstreamcli validate --no-net /usr/share/metainfo/org.kestrune.Kestrune.metainfo.xml 2>&1) ||
  fail "appstreamcli validate: $report"
grep -q "<release version=\"$version\"" /usr/share/metainfo/org.kestrune.Kestrune.metainfo.xml ||
  fail "the metainfo names no release $version"
# What the entries start and show is what the package installed.
[ "$(command -v Kestrune)" = /usr/bin/Kestrune ] || fail "Kestrune is not found on PATH as /usr/bin/Kestrune"
grep -qx 'Exec=Kestrune --window' /usr/share/applications/org.kestrune.Kestrune.desktop || fail "the menu entry's Exec"
# One application: the windows' class, the D-Bus name and the entry's name agree.
for key in StartupWMClass=org.kestrune.Kestrune DBusActivatable=true X-GNOME-SingleWindow=true; do
  grep -qx "$key" /usr/share/applications/org.kestrune.Kestrune.desktop || fail "the menu entry has no $key"
done
service=/usr/share/dbus-1/services/org.kestrune.Kestrune.service
grep -qx 'Name=org.kestrune.Kestrune' "$service" || fail "the D-Bus service is not org.kestrune.Kestrune"
grep -qx 'Exec=/usr/bin/Kestrune --window' "$service" || fail "the D-Bus service's Exec: $(grep Exec "$service")"
grep -qx 'Exec=Kestrune' /etc/xdg/autostart/org.kestrune.Kestrune.desktop || fail "the autostart entry's Exec"
grep -qx 'TryExec=Kestrune' /etc/xdg/autostart/org.kestrune.Kestrune.desktop || fail "the autostart entry's TryExec"

unit=/usr/lib/systemd/user/kestrune.service
grep -qx 'ExecStart=/usr/bin/Kestrune' "$unit" || fail "the unit does not start /usr/bin/Kestrune: $(grep ExecStart "$unit")"
grep -qx 'UnsetEnvironment=DISPLAY WAYLAND_DISPLAY' "$unit" || fail "the unit keeps the display variables"
if command -v systemd-analyze >/dev/null; then
  # As the user manager would load it; that one needs a runtime folder only.
  mkdir -m 700 "$work/runtime-verify"
  report=$(XDG_RUNTIME_DIR=$work/runtime-verify systemd-analyze --user verify "$unit" 2>&1) ||
    fail "systemd-analyze --user verify: $report"
else
  say "no systemd-analyze: the unit is not verified"
fi
# Shipped disabled: enabled, it would start a second server beside the
# autostart entry's.
[ -z "$(find /etc/systemd/user /usr/lib/systemd/user -name kestrune.service -path '*.wants/*' 2>/dev/null)" ] ||
  fail "the unit is enabled"

say "running the installed programs"
python3 scripts/package_session.py /usr/bin "$version" "$work" >"$work/session.log" 2>&1 ||
  { cat "$work/session.log" >&2; fail "the session with the installed programs"; }
say "$(grep -c '^ok ' "$work/session.log") session checks passed"
if [ -x /usr/libexec/kestrune/kestrune-windows ]; then
  # The installed server finds its installed window program; the desktop test drives both.
  say "running the installed desktop"
  dbus-run-session -- /usr/bin/python3 Tests/desktop/app_desktop_test.py /usr/bin "$work/desktop" \
    >"$work/desktop.log" 2>&1 || { cat "$work/desktop.log" >&2; fail "the desktop with the installed programs"; }
  say "$(grep -c ' ok ' "$work/desktop.log") desktop checks passed"
fi
[ -z "$(package_processes)" ] || fail "programs of the package still run: $(package_processes)"

say "removing"
apt_get remove kestrune
[ "$(package_state)" = config-files ] || fail "after remove the package is $(package_state), not config-files"
[ -f /etc/xdg/autostart/org.kestrune.Kestrune.desktop ] || fail "remove deleted the conffile"
for file in "${files[@]}"; do
  [ "$file" = /etc/xdg/autostart/org.kestrune.Kestrune.desktop ] || [ ! -e "$file" ] || fail "remove left $file"
done

say "purging"
apt_get purge kestrune
state=$(package_state)
[ -z "$state" ] || [ "$state" = not-installed ] || fail "after purge the package is $state"
for file in "${files[@]}"; do
  [ ! -e "$file" ] || fail "purge left $file"
done
[ ! -e /usr/libexec/kestrune ] || fail "purge left /usr/libexec/kestrune"
leftovers=$(find /var/lib/dpkg/info -name 'kestrune.*')
[ -z "$leftovers" ] || fail "dpkg still keeps $leftovers"
[ -z "$(package_processes)" ] || fail "programs of the package still run: $(package_processes)"
say "passed in $((SECONDS - started)) s"
