#!/usr/bin/env bash
# Makes the PDF fixtures from their sources with real third-party writers.
# The PDFs are committed (making them takes about a minute, most of it
# LibreOffice); run this after changing a source. Installs the writers
# when they are missing.
set -euo pipefail
cd "$(dirname "$0")"

packages=(texlive-latex-base texlive-binaries libreoffice-writer-nogui groff poppler-utils img2pdf)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp voyage.tex logbook.fodt keeper.1 "$work"
cd "$work"

# pdfLaTeX, three runs with makeindex for the contents and the index; once
# with hyperref (outline, metadata) and once without.
latex() {  # jobname, preamble
  for pass in 1 2 3; do
    pdflatex -interaction=batchmode -jobname="$1" "$2\\input{voyage}" >/dev/null
    if [ "$pass" = 1 ]; then makeindex -q "$1.idx"; fi
  done
}
latex voyage ""
latex voyage-plain "\\def\\nooutline{}"

# LibreOffice's PDF export of a flat ODT: outline, header, "Page N of M"
# footer, a stored table of contents.
soffice --headless --convert-to pdf logbook.fodt >/dev/null 2>&1

# groff's PDF output of a manual page: no outline.
groff -man -Tpdf keeper.1 >keeper.pdf

# A scan: two pages of the plain book as 1-bit images, wrapped by img2pdf.
pdftoppm -r 60 -mono -f 4 -l 5 voyage-plain.pdf page
img2pdf page-*.pbm -o scan.pdf >/dev/null 2>&1

cd - >/dev/null
cp "$work"/{voyage,voyage-plain,logbook,keeper,scan}.pdf .
ls -l ./*.pdf
