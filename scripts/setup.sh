#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent:
# packages already present are not touched, and apt-get runs only when
# something is missing.
set -euo pipefail

packages=(
  gcc g++ cmake ninja-build pkg-config python3
  nlohmann-json3-dev libicu-dev
  libgtest-dev libgmock-dev
  clang-14 libclang-rt-14-dev
  # The Kestrune app: offline voices, playback, book readers, AAC in .m4b;
  # ffmpeg's ffprobe checks rendered audiobooks in tests, and cpp-httplib is
  # the HTTP client of the Local speech server's tests.
  libespeak-ng-dev flite1-dev libsonic-dev libsdl2-dev
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev
  libzip-dev libxml2-dev libpoppler-glib-dev libcmark-dev libcpp-httplib-dev ffmpeg
  # The Debian package: dpkg-shlibdeps works out its dependencies; its test
  # validates the desktop entries, the AppStream metainfo and the systemd user unit.
  dpkg-dev desktop-file-utils appstream systemd
  # The desktop window program (GTK 4 with libadwaita) and its test: an X server of its own,
  # real clicks, a private session bus with the accessibility registry, the
  # registry's Python client, and screenshots. Never dbus-x11: it leaves a
  # bus and registry running for every X display a GLib program touches.
  libgtkmm-4.0-dev libadwaita-1-dev xvfb xdotool at-spi2-core dbus-daemon gir1.2-atspi-2.0 python3-gi imagemagick
)
# The client interop test runs on Node.js; any installed node will do.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}" >&2
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
