#!/usr/bin/env bash
# Installs the third-party tools the corpus needs: the writers that make the
# converted documents (pandoc, pdfLaTeX, XeLaTeX, LibreOffice,
# calibre, AbiWord, the Info reader) and the readers
# that give the reference texts (poppler's pdftotext/pdftohtml, pandoc,
# calibre). Idempotent: apt-get runs only when something is missing.
set -euo pipefail

packages=(
  python3 gzip unzip
  poppler-utils pandoc calibre libreoffice-writer-nogui
  texlive-latex-base texlive-latex-recommended texlive-fonts-recommended lmodern
  texlive-xetex abiword info
)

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
